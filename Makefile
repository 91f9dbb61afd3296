# make demo   - run the example analysis on the data shipped with the package
# make test   - run the whole test suite, then R CMD check on the built package
# make unit   - the test suite alone (the quick loop while developing)
# make check  - R CMD check alone
# make document - regenerate man/ and NAMESPACE from the roxygen comments
# make cpp-test - build the core with plain g++ (no R headers) and run its C++ tests
# demo, test and check install missing R packages first and build mirvane into .Rlib/.

RSCRIPT ?= Rscript
LIB := $(CURDIR)/.Rlib
CHECKDIR := $(CURDIR)/.check

.PHONY: deps deps-check install install-package unit test demo check document bench clean cpp-test cpp-deps

deps:
	@$(RSCRIPT) tools/install-deps.R

deps-check:
	@$(RSCRIPT) tools/install-deps.R check

VIGNETTE_CACHE := $(LIB)/.vignettes
VIGNETTE_STAMP := $(VIGNETTE_CACHE)/built

# The package alone: what the suite, the demo and the sanitizer run need.
install-package: deps
	@mkdir -p "$(LIB)"
	@MAKEFLAGS=-j2 R CMD INSTALL --no-multiarch --library="$(LIB)" . > "$(LIB)/install.log" 2>&1 \
	  || { cat "$(LIB)/install.log"; exit 1; }

# The package with its vignette, so that vignette("mirvane") works.
install: install-package
	@$(MAKE) --no-print-directory "$(VIGNETTE_STAMP)"
	@$(RSCRIPT) tools/install-vignette.R "$(LIB)" "$(VIGNETTE_CACHE)"
	@echo "mirvane installed into $(LIB)"

# The vignette is knitted again only when it or the R code changed; otherwise
# the cached pages are copied into the fresh installation.
$(VIGNETTE_STAMP): $(wildcard vignettes/*.Rmd) $(wildcard R/*.R) DESCRIPTION
	@mkdir -p "$(VIGNETTE_CACHE)"
	@$(RSCRIPT) tools/install-vignette.R "$(LIB)" "$(VIGNETTE_CACHE)" build
	@touch "$@"

unit: install-package
	@$(RSCRIPT) tools/run-tests.R "$(LIB)"

# The suite first (its failures show soonest), then the check; the suite's
# summary line is repeated last for whoever reads the end of the log.
test: unit cpp-test check
	@cat "$(LIB)/test-summary.txt"

demo: install-package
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

# The core's C++ tests: the core sources, a standalone definition of its
# distribution functions (libRmath) and Catch2, compiled with no R header on
# the include path. Objects are kept in .cpptest/ and rebuilt when a source or
# a header they include changes.
CPP_TEST_DIR := $(CURDIR)/.cpptest
CPP_TEST_SOURCES := $(wildcard src/core/*.cpp) $(wildcard tests/cpp/*.cpp)
CPP_TEST_OBJECTS := $(patsubst %.cpp,$(CPP_TEST_DIR)/%.o,$(CPP_TEST_SOURCES))
CPP_TEST_FLAGS := -std=c++17 -O1 -g -fopenmp -Wall -Isrc

cpp-deps:
	@$(RSCRIPT) tools/install-deps.R cpp

cpp-test: cpp-deps
	@$(MAKE) --no-print-directory "$(CPP_TEST_DIR)/core-tests"
	@"$(CPP_TEST_DIR)/core-tests"

$(CPP_TEST_DIR)/core-tests: $(CPP_TEST_OBJECTS)
	@$(CXX) -fopenmp -o "$@" $^ -lRmath -lm

$(CPP_TEST_DIR)/%.o: %.cpp
	@mkdir -p "$(dir $@)"
	@$(CXX) $(CPP_TEST_FLAGS) -MMD -MP -c "$<" -o "$@"

-include $(CPP_TEST_OBJECTS:.o=.d)

document:
	@$(RSCRIPT) tools/install-deps.R document
	@$(RSCRIPT) tools/document.R

clean:
	rm -rf "$(LIB)" "$(CHECKDIR)" "$(CPP_TEST_DIR)" src/*.o src/*.so
