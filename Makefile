# make demo   - run the example analysis on the data shipped with the package
# make test   - run the whole test suite
# make check  - build the source package and run R CMD check on it
# make document - regenerate man/ and NAMESPACE from the roxygen comments
# demo, test and check install missing R packages first and build mirvane into .Rlib/.

RSCRIPT ?= Rscript
LIB := $(CURDIR)/.Rlib
CHECKDIR := $(CURDIR)/.check

.PHONY: deps deps-check install test demo check document bench clean

deps:
	@$(RSCRIPT) tools/install-deps.R

deps-check:
	@$(RSCRIPT) tools/install-deps.R check

install: deps
	@mkdir -p "$(LIB)"
	@MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch --library="$(LIB)" . > "$(LIB)/install.log" 2>&1 \
	  || { cat "$(LIB)/install.log"; exit 1; }
	@echo "mirvane installed into $(LIB)"

test: install
	@$(RSCRIPT) tools/run-tests.R "$(LIB)"

demo: install
	@$(RSCRIPT) tools/demo.R "$(LIB)"

# The test suite already runs under `make test`; the check covers the rest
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
	@$(RSCRIPT) tools/document.R

clean:
	rm -rf "$(LIB)" "$(CHECKDIR)" src/*.o src/*.so
