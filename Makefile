# make demo  - run the example analysis on the data shipped with the package
# make test  - run the whole test suite
# Both install missing R packages first and build mirvane into .Rlib/.

RSCRIPT ?= Rscript
LIB := $(CURDIR)/.Rlib

.PHONY: deps install test demo bench clean

deps:
	@$(RSCRIPT) tools/install-deps.R

install: deps
	@mkdir -p "$(LIB)"
	@MAKEFLAGS=-j2 R CMD INSTALL --no-docs --no-multiarch --library="$(LIB)" . > "$(LIB)/install.log" 2>&1 \
	  || { cat "$(LIB)/install.log"; exit 1; }
	@echo "mirvane installed into $(LIB)"

test: install
	@$(RSCRIPT) tools/run-tests.R "$(LIB)"

demo: install
	@$(RSCRIPT) tools/demo.R "$(LIB)"

clean:
	rm -rf "$(LIB)" src/*.o src/*.so
