# Private Makevars for the AddressSanitizer/UBSan build (passed through
# R_MAKEVARS_USER by `make sanitize`). Line tables only (-g1) keep the compile
# short and still name file and line in reports. src/Makevars asks for C++17,
# so R compiles with CXX17FLAGS: the flags go there as well as in CXXFLAGS.
SAN_FLAGS = -g1 -O1 -fsanitize=address,undefined -fno-omit-frame-pointer
CFLAGS = $(SAN_FLAGS)
CXXFLAGS = $(SAN_FLAGS)
CXX17FLAGS = $(SAN_FLAGS)
LDFLAGS += -fsanitize=address,undefined

# ccache as in the normal build.
ifneq ($(MIRVANE_CCACHE_MK),)
include $(MIRVANE_CCACHE_MK)
endif
