// The core's distribution functions outside R, from the standalone R math
// library (libRmath), so the core can be built and tested without R.
#define MATHLIB_STANDALONE
#include <Rmath.h>
// Rmath.h renames pnorm to pnorm5 by a macro, which would rename the
// definition below as well; the calls use the library's names directly.
#undef pnorm

#include "core/distributions.h"

namespace mirvane {
namespace dist {

double phyper(double x, double white, double black, double drawn, bool lower_tail, bool log_p) {
  return ::phyper(x, white, black, drawn, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

double pbinom(double x, double size, double prob, bool lower_tail, bool log_p) {
  return ::pbinom(x, size, prob, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

double pnorm(double x, double mean, double sd, bool lower_tail, bool log_p) {
  return ::pnorm5(x, mean, sd, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

double pchisq(double x, double df, bool lower_tail, bool log_p) {
  return ::pchisq(x, df, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

}  // namespace dist
}  // namespace mirvane
