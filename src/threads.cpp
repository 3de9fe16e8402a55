// threads: the threads of the per-copy steps, how the individuals are shared out among
// them, and the fold of running products in the order of the copies.
//
// The pool's threads live for the whole run and wait between steps. A step hands every
// thread the same function; the threads take blocks of individuals one after another from
// a shared counter, so the work is balanced whatever each block costs, and since a block's
// draws start at a place of the stream fixed by the data, which thread runs a block never
// shows in the results.
#include <sched.h>

#include <chrono>
#include <memory>
#include <thread>

#include "quorvel.h"

// The CPUs the process may run on (its affinity mask), at least 1.
int CpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

int ThreadCount() {
  int cpus = CpuCount();
  if (THREADS <= cpus) return THREADS > 0 ? THREADS : cpus;
  // More threads than CPUs would only wait for each other: say so once, and use the CPUs.
  static int told;
  if (!told) {
    fprintf(stderr, "quorvel: THREADS %d is more than the %d CPUs this process may use: using %d\n",
            THREADS, cpus, cpus);
    told = 1;
  }
  return cpus;
}

#define JOBTHREADS 0xffffULL  // the low bits of Pool::gen

struct Pool {
  int n;
  std::vector<std::thread> threads;
  void (*fn)(void *, int);
  void *ctx;
  std::atomic<uint32_t> events;  // changes with every new job, offer and the stop: wakes the threads
  // The job in hand: its number above the low 16 bits, the threads that take it below. A
  // resting thread may see a job late; it reads whether the job is its own from the job itself.
  std::atomic<uint64_t> gen;
  std::atomic<int> busy;         // threads still at the job; the caller sleeps on it
  std::atomic<bool> quit;
  std::atomic<int> active;       // threads 0 .. active-1 take the steps and the background work
  std::unique_ptr<std::atomic<uint32_t>[]> done;  // per block: the stamp of the run that did it
  int ndone;
  uint32_t stamp;
  // Work the threads take up between steps, one short piece at a time; offers counts the
  // times new work was offered, so that a thread that found none sleeps until the next.
  int (*bg)(void *ctx, int t);
  void *bgctx;
  std::atomic<uint32_t> offers;
};

// Waits for the next step, doing background pieces meanwhile; 0 when the pool stops. offered:
// the offers the thread has seen, after which it found nothing to do.
static int NextStep(Pool *p, int t, uint64_t seen, uint32_t &offered) {
  for (;;) {
    uint32_t ev = p->events.load(std::memory_order_acquire);
    if (p->quit.load(std::memory_order_acquire)) return 0;
    if (p->gen.load(std::memory_order_acquire) != seen) return 1;
    uint32_t o = p->offers.load(std::memory_order_acquire);
    if (p->bg && o != offered && t < p->active.load(std::memory_order_acquire)) {
      if (p->bg(p->bgctx, t)) continue;
      offered = o;  // nothing to take up: wait for a step or a new offer
    }
    int i = 0;
    while (i < SPIN && p->events.load(std::memory_order_acquire) == ev) Pause(), i++;
    if (i == SPIN) p->events.wait(ev, std::memory_order_acquire);
  }
}

static void Worker(Pool *p, int t) {
  uint64_t seen = 0;
  uint32_t offered = 0;
  for (;;) {
    if (!NextStep(p, t, seen, offered)) return;
    seen = p->gen.load(std::memory_order_acquire);
    if (t >= (int)(seen & JOBTHREADS)) continue;  // resting: this step is not its
    p->fn(p->ctx, t);
    if (p->busy.fetch_sub(1, std::memory_order_acq_rel) == 1) p->busy.notify_all();
  }
}

Pool *StartPool(int threads, int (*piece)(void *, int), void *ctx) {
  Pool *p = new Pool;
  p->n = threads;
  p->fn = nullptr;
  p->ctx = nullptr;
  p->events.store(0);
  p->gen.store(0);
  p->busy.store(0);
  p->quit.store(false);
  p->active.store(threads);
  p->ndone = 0;
  p->stamp = 0;
  p->bg = piece;
  p->bgctx = ctx;
  p->offers.store(0);
  for (int t = 1; t < threads; t++) p->threads.emplace_back(Worker, p, t);
  return p;
}

void StopPool(Pool *p) {
  p->quit.store(true, std::memory_order_release);
  Wake(p->events);
  for (auto &t : p->threads) t.join();
  delete p;
}

void OfferBackground(Pool *p, int all) {
  p->offers.fetch_add(1, std::memory_order_release);
  p->events.fetch_add(1, std::memory_order_release);
  // A resting thread woken alone would leave the offer to no one.
  if (all || p->active.load(std::memory_order_relaxed) < p->n) p->events.notify_all();
  else p->events.notify_one();
}

void PoolActive(Pool *p, int n) { p->active.store(n < 1 ? 1 : n > p->n ? p->n : n, std::memory_order_release); }

int PoolActiveOf(const Pool *p) { return p->active.load(std::memory_order_acquire); }

// THREADS 0: the time from the end of one sweep to the end of the next (its heated copies'
// sweeps with it). The first CHOOSEFROM sweeps, while the folds of the likelihoods fill their
// places, are not timed; then two sweeps on every thread the run started, and on half as many
// after one sweep of passage, and half again while each halving took at least 5 % less; the
// rest of the run takes the count that was fastest.
#define CHOOSEFROM 4

void ChooseThreads(Sampler &s) {
  ThreadChoice &c = s.choice;
  double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  double took = now - c.last;
  c.last = now;
  if (!c.on || !s.pool || ++c.sweeps <= CHOOSEFROM) return;
  int cur = PoolActiveOf(s.pool);
  c.at++;
  if (c.best != 0 && c.at == 1) return;  // the passage to a new count
  c.took += took;
  if (c.at < (c.best == 0 ? 2 : 3)) return;
  double t = c.took;
  c.at = 0, c.took = 0.0;
  if (c.best == 0 || t < 0.95 * c.time) {
    c.best = cur, c.time = t;
    if (cur > 1) {
      PoolActive(s.pool, cur / 2);
      return;
    }
  }
  PoolActive(s.pool, c.best);
  c.on = 0;
}

void PoolRun(Pool *p, void (*fn)(void *, int), void *ctx) {
  p->fn = fn;
  p->ctx = ctx;
  int active = p->active.load(std::memory_order_relaxed);
  p->busy.store(active - 1, std::memory_order_relaxed);
  uint64_t job = (p->gen.load(std::memory_order_relaxed) | JOBTHREADS) + 1;  // only the caller writes it
  p->gen.store(job | (uint64_t)active, std::memory_order_release);
  Wake(p->events);
  fn(ctx, 0);
  WaitFor(p->busy, [&] { return p->busy.load(std::memory_order_acquire) == 0; });
}

void ParallelRanges(Sampler &s, long long n, void (*fn)(void *, long long, long long, int),
                    void *ctx) {
  if (!s.pool || n < 2) {
    fn(ctx, 0, n, 0);
    return;
  }
  long long chunks = n < 8LL * s.threads ? n : 8LL * s.threads;
  std::atomic<long long> next{0};
  auto each = [&](int t) {
    for (long long c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
      fn(ctx, n * c / chunks, n * (c + 1) / chunks, t);
  };
  OnEveryThread(s.pool, each);
}

long long WorkBlocks(long long observed, long long blockcopies) {
  long long n = (observed + blockcopies - 1) / blockcopies;
  return n > 0 ? n : 1;
}

long long ObservedCopies(const Model &m) {
  long long n = 0;
  for (int ind = 0; ind < NUMINDS; ind++) n += (long long)CopiesOf(m, ind) * NUMLOCI - m.MissInd[ind];
  return n;
}

// The cuts of the cells into blocks: block b starts at the first cell at which the observed
// copies before it reach total * b / want.
template <class T>
static void CutCells(const Cells<T> &G, long long total, long long want, std::vector<long long> &first,
                     std::vector<long long> &off) {
  const T miss = (T)MISSING;
  const long long L = NUMLOCI;
  long long cum = 0;
  for (long long r = 0; r < Extent(NUMINDS, PLOIDY); r++) {
    const T *g = G.Row(r, RowBuf<T>(0));
    long long here = 0;
    for (int loc = 0; loc < L; loc++) here += g[loc] != miss;
    long long b = (long long)first.size();
    if (b >= want || (double)(cum + here) < (double)total * b / want) {
      cum += here;
      continue;
    }
    for (int loc = 0; loc < L; loc++) {
      b = (long long)first.size();
      if (b < want && r * L + loc > first.back() && (double)cum >= (double)total * b / want) {
        first.push_back(r * L + loc);
        off.push_back(cum);
      }
      cum += g[loc] != miss;
    }
  }
}

// Blocks of consecutive cells with about blockcopies observed copies each, at least four per
// thread while there are copies enough, and the jump of the source to each; each block cut
// into units pieces, as many as the ring needs to have four slots a thread (at most 4).
void MakePlan(Sampler &s, const Model &m, long long blockcopies, int units) {
  Plan &p = s.plan;
  long long total = ObservedCopies(m);
  long long want = (total + blockcopies - 1) / blockcopies;
  if (want < 4LL * s.threads) want = 4LL * s.threads;
  if (s.threads == 1) want = 1;
  if (units <= 0) {
    // Units only where blocks may leave their totals out: where they wait for slots instead,
    // smaller units would only wait (and wake) more often.
    long long slots = p.keep / 2 / (8 * blockcopies);
    units = KeptSweeps(p.keep) < 1 || slots >= 4LL * s.threads ? 1 : slots >= 2LL * s.threads ? 2 : 4;
  }
  p.unit = s.threads == 1 ? 1 : units;
  want *= p.unit;
  if (want > total) want = total > 0 ? total : 1;
  p.ufirst.assign(1, 0);
  p.uoff.assign(1, 0);
  if (want > 1) WithCells(m, [&](const auto &G) { CutCells(G, total, want, p.ufirst, p.uoff); });
  p.units = (int)p.ufirst.size();
  p.ufirst.push_back(Extent(NUMINDS, PLOIDY, NUMLOCI));
  p.uoff.push_back(total);
  p.nblocks = (p.units + p.unit - 1) / p.unit;
  p.first.resize(p.nblocks + 1);
  std::vector<long long> off(p.nblocks + 1);
  for (int b = 0; b <= p.nblocks; b++) {
    int u = std::min(b * p.unit, p.units);
    p.first[b] = p.ufirst[u], off[b] = p.uoff[u];
  }
  p.maxcopies = p.umax = 0;
  for (int b = 0; b < p.nblocks; b++) p.maxcopies = std::max(p.maxcopies, off[b + 1] - off[b]);
  for (int u = 0; u < p.units; u++) p.umax = std::max(p.umax, p.uoff[u + 1] - p.uoff[u]);
  p.jump.resize(p.nblocks + 1);
  InRanges(s, p.nblocks + 1, [&](long long b0, long long b1, int) {
    for (long long b = b0; b < b1; b++) p.jump[b] = JumpOf((uint64_t)off[b]);
  });
  p.ring.clear();
}

// The state of one RunBlocks.
struct Blocks {
  const BlockWork *w;
  Plan *plan;
  Pool *pool;
  int nb, window;
  std::atomic<int> next, frontier, folding;
};

static double *Slot(Blocks &r, int b) {
  return r.plan->ring.data() + (size_t)(b % r.window) * r.plan->maxcopies;
}

// Folds the blocks that are done, from the frontier on, unless another thread does.
static void TryFold(Blocks &r) {
  for (;;) {
    int f = r.frontier.load(std::memory_order_acquire);
    if (f >= r.nb || r.pool->done[f].load(std::memory_order_acquire) != r.pool->stamp) return;
    if (r.folding.exchange(1, std::memory_order_acquire)) return;
    f = r.frontier.load(std::memory_order_relaxed);
    while (f < r.nb && r.pool->done[f].load(std::memory_order_acquire) == r.pool->stamp) {
      r.w->fold(r.w->ctx, f, Slot(r, f));
      r.frontier.store(++f, std::memory_order_release);
      r.frontier.notify_all();
    }
    r.folding.store(0, std::memory_order_release);
  }
}

void RunBlocks(Sampler &s, const BlockWork &w) {
  Plan &p = s.plan;
  int nb = p.nblocks, folds = w.fold != nullptr;
  if (!s.pool) {
    if (folds) p.ring.resize((size_t)p.maxcopies);
    for (int b = 0; b < nb; b++) {
      w.run(w.ctx, b, 0, folds ? p.ring.data() : nullptr);
      if (folds) w.fold(w.ctx, b, p.ring.data());
    }
    return;
  }
  Pool *pool = s.pool;
  Blocks r;
  r.w = &w, r.plan = &p, r.pool = pool, r.nb = nb;
  // As many slots as the bytes allow, at least one: a block that finds none waits.
  long long fit = p.keep / (8 * (p.maxcopies > 0 ? p.maxcopies : 1));
  r.window = fit < 1 ? 1 : fit < nb ? (int)fit : nb;
  r.next.store(0), r.frontier.store(0), r.folding.store(0);
  if (folds) {
    p.ring.resize((size_t)r.window * p.maxcopies);
    if (pool->ndone < nb) {
      pool->done.reset(new std::atomic<uint32_t>[nb]);
      for (int b = 0; b < nb; b++) pool->done[b].store(0);
      pool->ndone = nb;
      pool->stamp = 0;
    }
    if (++pool->stamp == 0) {
      for (int b = 0; b < pool->ndone; b++) pool->done[b].store(0);
      pool->stamp = 1;
    }
  }
  auto each = [&](int t) {
    for (;;) {
      int b = r.next.fetch_add(1, std::memory_order_relaxed);
      if (b >= nb) return;
      double *slot = nullptr;
      if (folds) {
        // A block waits for a free slot: the block that used it last must be folded.
        WaitFor(r.frontier, [&] {
          TryFold(r);
          return b < r.frontier.load(std::memory_order_acquire) + r.window;
        });
        slot = Slot(r, b);
      }
      w.run(w.ctx, b, t, slot);
      if (folds) {
        pool->done[b].store(pool->stamp, std::memory_order_release);
        TryFold(r);
      }
    }
  };
  OnEveryThread(pool, each);
  if (folds)
    WaitFor(r.frontier, [&] {
      TryFold(r);
      return r.frontier.load(std::memory_order_acquire) >= nb;
    });
}
