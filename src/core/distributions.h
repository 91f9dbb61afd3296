// The distribution functions the scores need, with the meaning of R's
// phyper, pbinom, pnorm and pchisq. Defined by the host build: against R's own
// library inside R, against the standalone R math library elsewhere.
#pragma once

namespace mirvane {
namespace dist {

double phyper(double x, double white, double black, double drawn, bool lower_tail, bool log_p);
double pbinom(double x, double size, double prob, bool lower_tail, bool log_p);
double pnorm(double x, double mean, double sd, bool lower_tail, bool log_p);
double pchisq(double x, double df, bool lower_tail, bool log_p);

}  // namespace dist
}  // namespace mirvane
