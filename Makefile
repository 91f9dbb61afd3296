# make demo   - run the example analysis on the data shipped with the package
# make test   - run the whole test suite, then R CMD check on the built package
# make unit   - the test suite alone (the quick loop while developing)
# make check  - R CMD check alone
# make document - regenerate man/ and NAMESPACE from the roxygen comments
# demo, test and check install missing R packages first and build mirvane into .Rlib/.

RSCRIPT ?= Rscript
LIB := $(CURDIR)/.Rlib
CHECKDIR := $(CURDIR)/.check

.PHONY: deps deps-check install unit test demo check document bench clean

deps:
	@$(RSCRIPT) tools/install-deps.R

deps-check:
	@$(RSCRIPT) tools/install-deps.R check

VIGNETTE_CACHE := $(LIB)/.vignettes
VIGNETTE_STAMP := $(VIGNETTE_CACHE)/built

install: deps
	@mkdir -p "$(LIB)"
	@MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch --library="$(LIB)" . > "$(LIB)/install.log" 2>&1 \
	  || { cat "$(LIB)/install.log"; exit 1; }
	@$(MAKE) --no-print-directory "$(VIGNETTE_STAMP)"
	@$(RSCRIPT) tools/install-vignette.R "$(LIB)" "$(VIGNETTE_CACHE)"
	@echo "mirvane installed into $(LIB)"

# The vignette is knitted again only when it or the R code changed; otherwise
# the cached pages are copied into the fresh installation.
$(VIGNETTE_STAMP): $(wildcard vignettes/*.Rmd) $(wildcard R/*.R) DESCRIPTION
	@mkdir -p "$(VIGNETTE_CACHE)"
	@$(RSCRIPT) tools/install-vignette.R "$(LIB)" "$(VIGNETTE_CACHE)" build
	@touch "$@"

unit: install
	@$(RSCRIPT) tools/run-tests.R "$(LIB)"

# The suite first (its failures show soonest), then the check; the suite's
# summary line is repeated last for whoever reads the end of the log.
test: unit check
	@cat "$(LIB)/test-summary.txt"

demo: install
	@$(RSCRIPT) tools/demo.R "$(LIB)"

# The test suite runs under `make unit`; the check covers the rest
# (build, documentation, examples, vignette). The tests run with R CMD check
# too when CHECK_TESTS=yes.
check: deps-check
	@rm -rf "$(CHECKDIR)" && mkdir -p "$(CHECKDIR)"
	@cd "$(CHECKDIR)" && MAKEFLAGS=-j2 R CMD build --no-manual "$(CURDIR)" > build.log 2>&1 \
	  || { cat "$(CHECKDIR)/build.log"; exit 1; }
	@cd "$(CHECKDIR)" && MAKEFLAGS=-j2 _R_CHECK_FORCE_SUGGESTS_=true \
	  R CMD check --no-manual $(if $(filter yes,$(CHECK_TESTS)),,--no-tests) mirvane_*.tar.gz > check.log 2>&1; \
	  status=$$?; cat check.log; \
	  if [ $$status -ne 0 ] || grep -Eq "^Status: .*(ERROR|WARNING)" check.log; then exit 1; fi

document:
	@$(RSCRIPT) tools/install-deps.R document
	@$(RSCRIPT) tools/document.R

clean:
	rm -rf "$(LIB)" "$(CHECKDIR)" src/*.o src/*.so
