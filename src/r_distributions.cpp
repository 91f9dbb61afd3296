// Glue: the core's distribution functions, computed by R's math library.
#include <Rmath.h>
// Rmath.h maps these names onto R's symbols (pnorm -> Rf_pnorm5) by macros,
// which would rename the definitions below; the calls use R's names directly.
#undef phyper
#undef pbinom
#undef pnorm
#undef pchisq

#include "core/distributions.h"

namespace mirvane {
namespace dist {

double phyper(double x, double white, double black, double drawn, bool lower_tail, bool log_p) {
  return Rf_phyper(x, white, black, drawn, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

double pbinom(double x, double size, double prob, bool lower_tail, bool log_p) {
  return Rf_pbinom(x, size, prob, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

double pnorm(double x, double mean, double sd, bool lower_tail, bool log_p) {
  return Rf_pnorm5(x, mean, sd, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

double pchisq(double x, double df, bool lower_tail, bool log_p) {
  return Rf_pchisq(x, df, lower_tail ? 1 : 0, log_p ? 1 : 0);
}

}  // namespace dist
}  // namespace mirvane
