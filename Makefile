# make demo   - run the example analysis on the data shipped with the package
# make test   - the whole test suite, R CMD check on the built package, then make sanitize
# make unit   - the test suite alone (the quick loop while developing);
#               FILTER=regex keeps the test files whose names match
# make check  - R CMD check alone
# make document - regenerate man/ and NAMESPACE from the roxygen comments
# make sanitize - the suite against an AddressSanitizer/UBSan build (.Rlib-san/)
# make valgrind - a representative subset of the suite under valgrind
# make fuzz     - a long seeded plan of hostile calls to every routine (by hand)
# make cpp-test - build the core with plain g++ (no R headers) and run its C++ tests
# demo, test and check install missing R packages first and build mirvane into .Rlib/.

RSCRIPT ?= Rscript
LIB := $(CURDIR)/.Rlib
CHECKDIR := $(CURDIR)/.check

# Every R process started here sees R's own library, the site libraries inside
# R's installation (the distribution's packages, on Debian /usr/lib/R/site-library)
# and the project's dependency library, and nothing installed by hand elsewhere
# (/usr/local/lib/R/site-library, the user library): what passes here passes on
# a fresh machine once `make deps` has run. DEPS_LIB may point at a shared copy.
DEPS_LIB ?= $(CURDIR)/.Rdeps
R_SITE_KEPT := $(shell Rscript --vanilla -e 'h <- normalizePath(R.home()); s <- normalizePath(.Library.site, mustWork = FALSE); cat(s[startsWith(s, paste0(h, "/"))], sep = ":")' 2>/dev/null)
export R_LIBS_SITE := $(if $(R_SITE_KEPT),$(R_SITE_KEPT),$(CURDIR)/.no-site-library)
export R_LIBS_USER := $(CURDIR)/.no-user-library
export R_LIBS := $(DEPS_LIB)
export R_ENVIRON := $(CURDIR)/tools/Renviron.site
export R_ENVIRON_USER := $(CURDIR)/tools/Renviron.site
# The real-data tests fail, rather than skip, when their data package is missing.
export MIRVANE_REQUIRE_TEST_DATA := 1

# Compiles go through ccache when it is there (make deps installs it as root);
# paths are hashed relative to the project, so fresh clones share the cache.
# The file also keeps a developer's own ~/.R/Makevars out of these builds.
export R_MAKEVARS_USER := $(CURDIR)/tools/ccache.mk
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps versions install install-package unit test demo check document bench clean sanitize valgrind fuzz cpp-test cpp-deps

# install.packages builds in R's temporary folder, put inside the project so
# that ccache's relative paths match from one clone to the next.
deps:
	@mkdir -p "$(CURDIR)/.tmp"
	@TMPDIR="$(CURDIR)/.tmp" $(RSCRIPT) tools/install-deps.R "$(DEPS_LIB)" ccache

# R's version and those of the packages the tests compare against.
versions: deps
	@$(RSCRIPT) tools/install-deps.R "$(DEPS_LIB)" versions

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
	@$(RSCRIPT) tools/run-tests.R "$(LIB)" "$(FILTER)"

# R's and the tested packages' versions first; then the suite (its failures
# show soonest), the core's C++ tests and the check in the foreground, while
# the sanitizer build and its suite run beside them on the other core, their
# output kept in $(SANOUT) and shown when both are done. Each stage says how
# long it took; the first run's summary line is repeated last for whoever
# reads the end of the log.
SANOUT := $(CURDIR)/.sanitize.out
test: versions
	@echo "make test: make sanitize runs in the background; its output follows the other stages"
	@tools/timed.sh sanitize $(MAKE) --no-print-directory sanitize > "$(SANOUT)" 2>&1 & san=$$!; \
	  status=0; \
	  for stage in unit cpp-test check; do \
	    tools/timed.sh $$stage $(MAKE) --no-print-directory $$stage || status=1; \
	  done; \
	  wait $$san || status=1; \
	  echo; echo "== make sanitize"; cat "$(SANOUT)"; \
	  cat "$(LIB)/test-summary.txt"; \
	  exit $$status

demo: install-package
	@$(RSCRIPT) tools/demo.R "$(LIB)"

# The test suite runs under `make unit`; the check covers the rest
# (build, documentation, examples, vignette). The tests run with R CMD check
# too when CHECK_TESTS=yes.
# The check reuses the installation in $(LIB) and its log (--install=check:),
# as built by install-package from the same sources, instead of compiling the
# package once more; the vignette is built once, by R CMD build.
check: install-package
	@rm -rf "$(CHECKDIR)" && mkdir -p "$(CHECKDIR)"
	@cd "$(CHECKDIR)" && MAKEFLAGS=-j2 R CMD build --no-manual "$(CURDIR)" > build.log 2>&1 \
	  || { cat "$(CHECKDIR)/build.log"; exit 1; }
	@cd "$(CHECKDIR)" && MAKEFLAGS=-j2 _R_CHECK_FORCE_SUGGESTS_=true \
	  R CMD check --no-manual --no-build-vignettes --install="check:$(LIB)/install.log" --library="$(LIB)" \
	  $(if $(filter yes,$(CHECK_TESTS)),,--no-tests) mirvane_*.tar.gz > check.log 2>&1; \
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
	@$(RSCRIPT) tools/install-deps.R "$(DEPS_LIB)" cpp

CPP_TEST_CXX := $(if $(shell command -v ccache 2>/dev/null),ccache $(CXX),$(CXX))

cpp-test: cpp-deps
	@$(MAKE) --no-print-directory -j2 "$(CPP_TEST_DIR)/core-tests"
	@"$(CPP_TEST_DIR)/core-tests"

$(CPP_TEST_DIR)/core-tests: $(CPP_TEST_OBJECTS)
	@$(CXX) -fopenmp -o "$@" $^ -lRmath -lm

$(CPP_TEST_DIR)/%.o: %.cpp
	@mkdir -p "$(dir $@)"
	@$(CPP_TEST_CXX) $(CPP_TEST_FLAGS) -MMD -MP -c "$<" -o "$@"

-include $(CPP_TEST_OBJECTS:.o=.d)

document:
	@$(RSCRIPT) tools/install-deps.R "$(DEPS_LIB)" document
	@$(RSCRIPT) tools/document.R

# The sanitizer build compiles a copy of the sources (no objects of the normal
# build can slip in, and none of its own are left in src/) into .Rlib-san/,
# then runs the suite with gcc's ASan runtime preloaded into R. R leaks by
# design, so leak detection is off. Every report goes to $(SANLOG); any file
# there fails the target, also from recovered UBSan reports.
SANLIB := $(CURDIR)/.Rlib-san
SANSRC := $(CURDIR)/.san-src
SANLOG := $(CURDIR)/.san-log
CC_FOR_SAN ?= gcc

sanitize: deps
	@libasan=$$($(CC_FOR_SAN) -print-file-name=libasan.so); \
	  case "$$libasan" in /*) ;; *) echo "make sanitize: $(CC_FOR_SAN) has no libasan.so (Debian: apt-get install libasan8, comes with gcc)"; exit 1;; esac; \
	  [ -e "$$libasan" ] || { echo "make sanitize: $$libasan is missing (Debian: apt-get install libasan8)"; exit 1; }
	@rm -rf "$(SANSRC)" "$(SANLIB)" "$(SANLOG)" && mkdir -p "$(SANSRC)/mirvane" "$(SANLIB)" "$(SANLOG)"
	@tar -C "$(CURDIR)" --exclude=./.git --exclude='./.Rlib*' --exclude=./.check \
	  --exclude=./.san-src --exclude=./.san-log --exclude='*.o' --exclude='*.so' -cf - . \
	  | tar -C "$(SANSRC)/mirvane" -xf -
	@R_MAKEVARS_USER="$(CURDIR)/tools/sanitize.mk" MIRVANE_CCACHE_MK="$(CURDIR)/tools/ccache.mk" MAKEFLAGS=-j2 \
	  R CMD INSTALL --preclean --no-test-load --no-multiarch --library="$(SANLIB)" "$(SANSRC)/mirvane" \
	  > "$(SANLIB)/install.log" 2>&1 || { cat "$(SANLIB)/install.log"; exit 1; }
	@grep -q -- "-fsanitize=address" "$(SANLIB)/install.log" \
	  || { echo "make sanitize: the build did not use the sanitizer flags"; exit 1; }
	@echo "mirvane built with ASan/UBSan into $(SANLIB)"
	@LD_PRELOAD="$$($(CC_FOR_SAN) -print-file-name=libasan.so)" MIRVANE_SANITIZER=asan \
	  OMP_WAIT_POLICY=passive \
	  ASAN_OPTIONS="detect_leaks=0:log_path=$(SANLOG)/asan" \
	  UBSAN_OPTIONS="print_stacktrace=1:log_path=$(SANLOG)/ubsan" \
	  $(RSCRIPT) tools/run-tests.R "$(SANLIB)"; status=$$?; \
	  if [ -n "$$(ls -A "$(SANLOG)")" ]; then \
	    echo "make sanitize: sanitizer reports:"; cat "$(SANLOG)"/*; exit 1; fi; \
	  exit $$status
	@echo "make sanitize: no sanitizer report"

# valgrind's memcheck over tools/valgrind.R against the normal build; the log
# is kept in .Rlib/valgrind.log. Any memcheck error fails the target.
VALGRIND_LOG := $(LIB)/valgrind.log

valgrind: install-package
	@command -v valgrind > /dev/null \
	  || { echo "make valgrind: valgrind is missing (Debian: apt-get install valgrind)"; exit 1; }
	@OMP_WAIT_POLICY=passive R -d "valgrind --error-exitcode=1 --log-file=$(VALGRIND_LOG)" \
	  --vanilla --no-echo -f tools/valgrind.R --args "$(LIB)"; status=$$?; \
	  grep -A3 "ERROR SUMMARY" "$(VALGRIND_LOG)" | head -4; \
	  if ! grep -q "ERROR SUMMARY: 0 errors" "$(VALGRIND_LOG)"; then \
	    echo "make valgrind: memcheck reported errors, see $(VALGRIND_LOG)"; exit 1; fi; \
	  exit $$status

# A long seeded plan of hostile calls; FUZZ_CALLS and FUZZ_SEED choose it.
FUZZ_CALLS ?= 3000
FUZZ_SEED ?= 1

fuzz: install
	@$(RSCRIPT) tools/fuzz.R "$(LIB)" $(FUZZ_CALLS) $(FUZZ_SEED)

clean:
	rm -rf "$(LIB)" "$(CURDIR)/.tmp" "$(SANOUT)" "$(CHECKDIR)" "$(CPP_TEST_DIR)" "$(SANLIB)" "$(SANSRC)" "$(SANLOG)" src/*.o src/*.so src/core/*.o
