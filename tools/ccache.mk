# Makevars passed through R_MAKEVARS_USER by the Makefile: every compiler R
# uses goes through ccache when it is on the path, and nothing else changes.
CCACHE_BIN := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE_BIN),)
CC := $(CCACHE_BIN) $(CC)
CXX := $(CCACHE_BIN) $(CXX)
CXX11 := $(CCACHE_BIN) $(CXX11)
CXX14 := $(CCACHE_BIN) $(CXX14)
CXX17 := $(CCACHE_BIN) $(CXX17)
CXX20 := $(CCACHE_BIN) $(CXX20)
endif
