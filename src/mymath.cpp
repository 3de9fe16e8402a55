// mymath: the discrete choice from weights, the random permutation and small numeric
// routines. Depends only on ran (the uniform source).
#include <cmath>
#include <cstdlib>

#include "quorvel.h"

// ---- discrete choice ------------------------------------------------

int PickAnOption(RanState &s, int n, double total, const double *weights) {
  return PickFromWeights(s, n, total, weights);
}

// Swaps each position with one drawn from itself and the positions after it, so entries before i
// are already final. An n of zero or less leaves list untouched.
void RandomOrder(RanState &s, int *list, int n) {
  for (int i = 0; i < n; i++) list[i] = i;
  for (int i = 0; i < n; i++) {
    int j = RandomInteger(s, i, n - 1);
    int tmp = list[i];
    list[i] = list[j];
    list[j] = tmp;
  }
}

// ---- numeric routines -----------------------------------------------

double SampleVar(double sumsq, double sum, int n) {
  if (n == 0) {
    printf("Division by zero in variance calculation.\n");
    return 0.0;
  }
  // For the values 1, 2, 3 this is 14 - 36/3 = 2, and dividing by n - 1 = 2 gives 1.
  double v = sumsq - sum * sum / n;
  return v / (n - 1);
}

// Takes the square root through logs; a variance of 0 still gives 0, since exp of minus infinity
// is 0.
double SD(double sumsq, double sum, int n) {
  double var = SampleVar(sumsq, sum, n);
  return exp(0.5 * log(var));
}

double Square(double x) { return x * x; }

// A double result goes far past the range of int; 0, 1 and, after the warning, negative n all
// return the empty product 1.
double Factorial(int n) {
  if (n < 0) printf("WARNING: trying to compute %d! \n", n);
  double prod = 1.0;
  for (int i = 2; i <= n; i++) prod *= i;
  return prod;
}

double LDirichletProb(const double *prior, const double *p, int k) {
  double sum = 0.0;
  for (int i = 0; i < k; i++) sum += prior[i];
  double value = lgamma(sum);
  for (int i = 0; i < k; i++) value += (prior[i] - 1) * log(p[i]) - lgamma(prior[i]);
  return value;
}

double LGammaDistProb(double shape, double scale, double y) {
  return -lgamma(shape) - shape * log(scale) + (shape - 1) * log(y) - y / scale;
}

// Keeps the log of a mean of exponentials without overflow: *sum holds the exponentials divided by
// exp(*max). rep counts from 0. With *max = 0, *sum = 1, v = log 3 and rep = 1, *sum becomes 1/3 +
// 1 and the result is log 2, the log of (1 + 3)/2.
double FindAveLogs(double *max, double *sum, double v, int rep) {
  if (v > *max) {
    double scaled = *sum * exp(*max - v);
    if (scaled < 1e-200) {
      *sum = 1.0;
    } else {
      *sum = scaled + 1.0;
    }
    *max = v;
  } else {
    double term = exp(v - *max);
    if (term > 1e-200) *sum += term;
  }
  return *max - log((double)(rep + 1)) + log(*sum);
}

double ChiSq(const int *list1, int size1, const int *list2, int size2, int mincount, int missing,
             int *df) {
  int size = size1 + size2;
  // At least one element is requested, so a null pointer means failure and not an empty input.
  size_t bytes = sizeof(int) * (size_t)(size > 0 ? size : 1);
  int *value = (int *)malloc(bytes);
  int *total = (int *)malloc(bytes);
  int *count1 = (int *)malloc(bytes);
  int *count2 = (int *)malloc(bytes);
  if (value == nullptr || total == nullptr || count1 == nullptr || count2 == nullptr) {
    printf("Warning error assigning memory in ChiSq\n");
    free(value);
    free(total);
    free(count1);
    free(count2);
    return 0.0;
  }

  int numcats = 0;
  for (int list = 0; list < 2; list++) {
    const int *l = list == 0 ? list1 : list2;
    int n = list == 0 ? size1 : size2;
    for (int i = 0; i < n; i++) {
      if (l[i] == missing) continue;
      int c = 0;
      while (c < numcats && value[c] != l[i]) c++;
      if (c == numcats) {
        value[c] = l[i];
        total[c] = count1[c] = count2[c] = 0;
        numcats++;
      }
      total[c]++;
      if (list == 0) count1[c]++;
      else count2[c]++;
    }
  }

  // Pool sparse categories: merge the two smallest while they are sparse.
  while (numcats >= 2) {
    int s1 = total[0] <= total[1] ? 0 : 1;
    int s2 = 1 - s1;
    int third = -1;
    for (int c = 2; c < numcats; c++) {
      if (total[c] < total[s1]) {
        third = s2;
        s2 = s1;
        s1 = c;
      } else if (total[c] < total[s2]) {
        third = s2;
        s2 = c;
      } else if (third < 0 || total[c] < total[third]) {
        third = c;
      }
    }
    // These totals are read before the merge below overwrites or moves them.
    int smallpair = total[s1] + total[s2];
    int thirdtotal = third >= 0 ? total[third] : 0;
    bool hasthird = third >= 0;
    if (total[s1] > mincount) break;
    // The pair is merged into the lower index and the last category fills the hole, so the merged
    // entry is never the one moved.
    int lo = s1 < s2 ? s1 : s2, hi = s1 < s2 ? s2 : s1;
    total[lo] += total[hi];
    count1[lo] += count1[hi];
    count2[lo] += count2[hi];
    int last = numcats - 1;
    value[hi] = value[last];
    total[hi] = total[last];
    count1[hi] = count1[last];
    count2[hi] = count2[last];
    numcats--;
    // With mincount 5, totals 4, 9, 20 become 13, 20 and pooling stops.
    if (!(smallpair <= mincount || (hasthird && thirdtotal <= mincount && numcats > 1))) break;
  }

  *df = numcats - 1;
  double chi = 0.0;
  for (int c = 0; c < numcats; c++) {
    // Half of the category is expected in each list, and both deviate equally, hence the factor 2:
    // counts 30 and 10 give 2 * 100 / 20 = 10.
    double e = (count1[c] + count2[c]) / 2.0;
    double dev = count1[c] - e;
    chi += 2.0 * dev * dev / e;
  }
  free(value);
  free(total);
  free(count1);
  free(count2);
  return chi;
}
