// Convergence diagnostics of MCMC draws: the rank-normalised split R-hat, the bulk and the
// tail effective sample size (Vehtari, Gelman, Simpson, Carpenter and Buerkner 2021), formed
// step by step as R's posterior package forms them, so that the values agree with it.
#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>

#include "summary.h"

// The inverse of the standard normal distribution function (Wichura's algorithm AS 241,
// accurate to about 1e-16), for 0 < p < 1.
double QNorm(double p) {
  double q = p - 0.5, r, val;
  if (std::fabs(q) <= 0.425) {
    r = 0.180625 - q * q;
    return q *
           (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r + 67265.770927008700853) * r +
                45921.953931549871457) * r + 13731.693765509461125) * r + 1971.5909503065514427) * r +
             133.14166789178437745) * r + 3.387132872796366608) /
           (((((((r * 5226.495278852545925 + 28729.085735721942674) * r + 39307.89580009271061) * r +
                21213.794301586595867) * r + 5394.1960214247511077) * r + 687.1870074920579083) * r +
             42.313330701600911252) * r + 1.0);
  }
  r = std::sqrt(-std::log(q < 0 ? p : 1 - p));
  if (r <= 5.0) {
    r -= 1.6;
    val = (((((((r * 7.7454501427834140764e-4 + 0.0227238449892691845833) * r + 0.24178072517745061177) * r +
               1.27045825245236838258) * r + 3.64784832476320460504) * r + 5.7694972214606914055) * r +
            4.6303378461565452959) * r + 1.42343711074968357734) /
          (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r + 0.0151986665636164571966) * r +
               0.14810397642748007459) * r + 0.68976733498510000455) * r + 1.6763848301838038494) * r +
            2.05319162663775882187) * r + 1.0);
  } else {
    r -= 5.0;
    val = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r + 0.0012426609473880784386) * r +
               0.026532189526576123093) * r + 0.29656057182850489123) * r + 1.7848265399172913358) * r +
            5.4637849111641143699) * r + 6.6579046435011037772) /
          (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r + 1.8463183175100546818e-5) * r +
               7.868691311456132591e-4) * r + 0.0148753612908506148525) * r + 0.13692988092273580531) * r +
            0.59983220655588793769) * r + 1.0);
  }
  return q < 0 ? -val : val;
}

static double MeanOf(const std::vector<double>& x) {
  double s = 0;
  for (double v : x) s += v;
  return s / x.size();
}

// Sample variance, divisor n - 1.
static double VarOf(const std::vector<double>& x) {
  double m = MeanOf(x), s = 0;
  for (double v : x) s += (v - m) * (v - m);
  return s / (x.size() - 1);
}

// Draws that give no diagnostic: a value that is not finite, or all values alike.
static bool Degenerate(const Chains& x) {
  double lo = INFINITY, hi = -INFINITY;
  for (auto& c : x)
    for (double v : c) {
      if (!std::isfinite(v)) return true;
      lo = std::min(lo, v), hi = std::max(hi, v);
    }
  return !(std::fabs(hi - lo) >= std::numeric_limits<double>::epsilon());
}

// Every chain cut into its first and its second half (the middle draw of an odd length left out).
static Chains Split(const Chains& x) {
  size_t n = x[0].size();
  if (n == 1) return x;
  size_t first = n / 2, second = n / 2 + 1 + n % 2;  // 1-based: 1..floor(n/2) and ceil(n/2 + 1)..n
  Chains out;
  for (auto& c : x) out.push_back(std::vector<double>(c.begin(), c.begin() + first));
  for (auto& c : x) out.push_back(std::vector<double>(c.begin() + (second - 1), c.end()));
  return out;
}

// Normal scores of the ranks over all chains together: ties share their average rank, and a
// rank r of S draws becomes the quantile of (r - 3/8) / (S + 1/4).
static Chains ZScale(const Chains& x) {
  std::vector<std::pair<double, size_t>> all;
  for (size_t c = 0; c < x.size(); c++)
    for (size_t i = 0; i < x[c].size(); i++) all.push_back({x[c][i], c * x[0].size() + i});
  std::sort(all.begin(), all.end());
  size_t S = all.size();
  Chains z(x.size(), std::vector<double>(x[0].size()));
  for (size_t i = 0, j; i < S; i = j) {
    for (j = i; j < S && all[j].first == all[i].first; j++) {}
    double rank = (double)(i + j + 1) / 2;  // 1-based ranks i + 1 .. j, averaged
    double v = QNorm((rank - 0.375) / ((double)S - 2 * 0.375 + 1));
    for (size_t m = i; m < j; m++) z[all[m].second / x[0].size()][all[m].second % x[0].size()] = v;
  }
  return z;
}

static std::vector<double> Pooled(const Chains& x) {
  std::vector<double> all;
  for (auto& c : x) all.insert(all.end(), c.begin(), c.end());
  return all;
}

// Quantile of the pooled draws by linear interpolation between order statistics (R's type 7).
static double Quantile(std::vector<double> all, double prob) {
  std::sort(all.begin(), all.end());
  double index = 1 + (double)(all.size() - 1) * prob;
  size_t lo = (size_t)std::floor(index), hi = (size_t)std::ceil(index);
  double q = all[lo - 1];
  if (index > lo && all[hi - 1] != q) {
    double h = index - lo;
    q = (1 - h) * q + h * all[hi - 1];
  }
  return q;
}

static double Median(const Chains& x) {
  std::vector<double> all = Pooled(x);
  size_t n = all.size(), half = (n + 1) / 2;
  std::nth_element(all.begin(), all.begin() + (half - 1), all.end());
  double a = all[half - 1];
  if (n % 2) return a;
  double b = *std::min_element(all.begin() + half, all.end());
  return (a + b) / 2;
}

// In-place radix-2 transform of a power-of-two length; sign -1 forward, +1 inverse (unscaled).
static void FFT(std::vector<std::complex<double>>& a, int sign) {
  size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  std::vector<std::complex<double>> w(n / 2);  // the roots of unity of the longest stage
  for (size_t k = 0; k < n / 2; k++) {
    double ang = sign * 2 * M_PI * (double)k / (double)n;
    w[k] = {std::cos(ang), std::sin(ang)};
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    size_t stride = n / len;
    for (size_t i = 0; i < n; i += len)
      for (size_t k = 0; k < len / 2; k++) {
        std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w[k * stride];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
  }
}

// Autocovariances at lags 0 .. n-1 with divisor n, through the transform of the centred draws
// padded with zeros (no wrap-around), scaled so that lag 0 is the variance times (n - 1) / n.
static std::vector<double> Autocovariance(const std::vector<double>& x) {
  size_t n = x.size();
  double var = VarOf(x);
  if (var == 0) return std::vector<double>(n, 0.0);
  size_t size = 1;
  while (size < 2 * n) size <<= 1;
  double m = MeanOf(x);
  std::vector<std::complex<double>> a(size);
  for (size_t i = 0; i < n; i++) a[i] = x[i] - m;
  FFT(a, -1);
  for (auto& v : a) v = std::norm(v);
  FFT(a, 1);
  std::vector<double> ac(n);
  for (size_t i = 0; i < n; i++) ac[i] = a[i].real() / a[0].real() * var * (double)(n - 1) / (double)n;
  return ac;
}

// Effective sample size of chains of equal length: Geyer's initial positive sequence of the
// combined autocorrelations, made monotone, with the improved end term and the lower bound of
// the correlation time 1 / log10(draws).
static double Ess(const Chains& x) {
  size_t chains = x.size(), n = x[0].size();
  if (n < 3 || Degenerate(x)) return NA;
  std::vector<double> acov(n, 0.0), means;
  std::vector<std::vector<double>> each;
  for (auto& c : x) each.push_back(Autocovariance(c)), means.push_back(MeanOf(c));
  for (size_t t = 0; t < n; t++) {
    double s = 0;
    for (auto& a : each) s += a[t];
    acov[t] = s / chains;
  }
  double mean_var = acov[0] * n / (n - 1);
  double var_plus = mean_var * (n - 1) / n;
  if (chains > 1) var_plus += VarOf(means);
  std::vector<double> rho(n, 0.0);
  rho[0] = 1;
  double even = 1, odd = 1 - (mean_var - acov[1]) / var_plus;
  rho[1] = odd;
  size_t t = 0;
  while (t + 5 < n && !std::isnan(even + odd) && even + odd > 0) {
    t += 2;
    even = 1 - (mean_var - acov[t]) / var_plus;
    odd = 1 - (mean_var - acov[t + 1]) / var_plus;
    if (even + odd >= 0) rho[t] = even, rho[t + 1] = odd;
  }
  size_t max_t = t;
  if (even > 0) rho[max_t] = even;
  for (t = 2; t + 2 <= max_t; t += 2)
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) rho[t] = rho[t + 1] = (rho[t - 2] + rho[t - 1]) / 2;
  double sum = 0;
  for (t = 0; t < std::max<size_t>(max_t, 1); t++) sum += rho[t];  // no lag past 0: lag 0 alone
  double draws = (double)(chains * n), tau = -1 + 2 * sum + rho[max_t];
  tau = std::max(tau, 1 / std::log10(draws));
  return draws / tau;
}

// R-hat of chains of equal length, from the variances between and within them.
static double BasicRhat(const Chains& x) {
  size_t n = x[0].size();
  if (n < 2 || Degenerate(x)) return NA;
  std::vector<double> means, vars;
  for (auto& c : x) means.push_back(MeanOf(c)), vars.push_back(VarOf(c));
  double between = n * VarOf(means), within = MeanOf(vars);
  return std::sqrt((between / within + n - 1) / n);
}

static Chains Folded(const Chains& x) {
  double med = Median(x);
  Chains f = x;
  for (auto& c : f)
    for (double& v : c) v = std::fabs(v - med);
  return f;
}

double Rhat(const Chains& x) {
  if (x.empty() || x[0].empty()) return NA;
  double bulk = BasicRhat(ZScale(Split(x))), tail = BasicRhat(ZScale(Split(Folded(x))));
  return std::isnan(bulk) || std::isnan(tail) ? NA : std::max(bulk, tail);
}

double EssBulk(const Chains& x) {
  if (x.empty() || x[0].empty()) return NA;
  return Ess(ZScale(Split(x)));
}

// The smaller effective sample size of the indicators of the 5 % and the 95 % quantile.
double EssTail(const Chains& x) {
  if (x.empty() || x[0].empty() || Degenerate(x)) return NA;
  std::vector<double> all = Pooled(x);
  double ess[2];
  for (int e = 0; e < 2; e++) {
    double q = Quantile(all, e ? 0.95 : 0.05);
    Chains ind = x;
    for (auto& c : ind)
      for (double& v : c) v = v <= q ? 1 : 0;
    ess[e] = Ess(Split(ind));
  }
  return std::isnan(ess[0]) || std::isnan(ess[1]) ? NA : std::min(ess[0], ess[1]);
}

// The trend test of one chain over `pieces` pieces of equal length (the n % pieces earliest
// draws left out), on the normal scores of its ranks (folded: of the distances from the
// median). rhat is the basic R-hat of the pieces; ess the smaller of the effective sample size
// within them (each piece about its own mean, which a trend does not lower) and the bulk ESS
// of the whole chain (which sees correlations longer than a piece: short pieces of a chain
// with a slow component overstate the ESS within them, and R-hat would then flag it).
PieceStat PieceRhat(const std::vector<double>& x, int pieces, bool folded) {
  PieceStat s;
  size_t len = x.size() / pieces, skip = x.size() % pieces;
  if (len < 4) return s;
  Chains p;
  for (int j = 0; j < pieces; j++) p.push_back(std::vector<double>(x.begin() + skip + j * len, x.begin() + skip + (j + 1) * len));
  if (Degenerate(p)) return s;
  Chains z = ZScale(folded ? Folded(p) : p);
  if (Degenerate(z)) return s;
  s.len = len;
  s.rhat = BasicRhat(z);
  double within = 0;
  for (auto& c : z) within += Ess({c});
  s.ess = std::min(within, EssBulk(folded ? Folded({x}) : Chains{x}));
  return s;
}

// The distribution function of chi-square with 3 degrees of freedom.
static double PChisq3(double x) { return x <= 0 ? 0 : std::erf(std::sqrt(x / 2)) - std::sqrt(2 * x / M_PI) * std::exp(-x / 2); }

// Its upper quantile: the x beyond which lies the probability a (bisection to 1e-12).
double QChisq3Upper(double a) {
  double lo = 0, hi = 1;
  while (1 - PChisq3(hi) > a) hi *= 2;
  while (hi - lo > 1e-12 * hi) {
    double mid = (lo + hi) / 2;
    (1 - PChisq3(mid) > a ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}
