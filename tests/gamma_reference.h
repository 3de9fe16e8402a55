// The gamma and Dirichlet draws as they were written one draw at a time, kept as the reference
// that the program's own draws must equal value for value and draw for draw (tests/test_ran.cpp)
// and as the baseline of bench_gamma --case.
#pragma once

#include <cmath>

#include "quorvel.h"

namespace reference {

inline double OpenUniform(Stream &s) {
  double u;
  do {
    u = Draw15(s) * SCALE15;
  } while (u == 0.0 || u == 1.0);
  return u;
}

// One gamma draw of shape a and rate b with the constants c of GammaConsts (read for a > 1).
inline double GammaWith(Stream &s, double a, double b, const double *c) {
  if (a < 1) {  // GS of Ahrens and Dieter
    const double e = 2.71828182;
    const double cc = (a + e) / e;
    for (;;) {
      double p = cc * OpenUniform(s);
      if (p <= 1) {
        double x = exp(log(p) / a);
        if (x <= -log(OpenUniform(s))) return x / b;
      } else {
        double x = -log((cc - p) / a);
        if (log(OpenUniform(s)) <= (a - 1) * log(x)) return x / b;
      }
    }
  }
  if (a == 1) {  // von Neumann's comparison method
    double k = 0.0;
    for (;;) {
      double u0 = OpenUniform(s);
      double m = u0;
      for (;;) {
        double v = OpenUniform(s);
        if (m < v) return (k + u0) / b;
        double w = OpenUniform(s);
        if (w < v) {
          m = w;
        } else {
          break;
        }
      }
      k += 1.0;
    }
  }
  const bool gkm2 = a > 2.5;  // GKM1 and GKM2 of Cheng and Feast
  for (;;) {
    double u1 = OpenUniform(s);
    double u2 = OpenUniform(s);
    if (gkm2) {
      u1 = u2 + c[4] * (1.0 - 1.86 * u1);
      if (u1 <= 0 || u1 >= 1) continue;
    }
    double w = c[1] * u2 / u1;
    if (c[2] * u1 + w + 1.0 / w < c[3] || !(c[2] * log(u1) - log(w) + w >= 1)) return c[0] * w / b;
  }
}

// A Dirichlet draw: k gamma draws in order, each divided by their sum (all mass on the first
// largest parameter when every draw is 0).
inline void DirichletWith(Stream &s, const double *params, const double *consts, int k, double *out) {
  double sum = 0.0;
  for (int i = 0; i < k; i++) {
    out[i] = GammaWith(s, params[i], 1, consts + 5 * i);
    sum += out[i];
  }
  if (sum == 0.0) {
    int best = 0;
    for (int i = 1; i < k; i++)
      if (params[i] > params[best]) best = i;
    for (int i = 0; i < k; i++) out[i] = i == best ? 1.0 : 0.0;
    return;
  }
  for (int i = 0; i < k; i++) out[i] = out[i] / sum;
}

}  // namespace reference
