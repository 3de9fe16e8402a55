// threads: the threads of the per-copy steps, how the individuals are shared out among
// them, and the fold of running products in the order of the copies.
//
// The pool's threads live for the whole run and wait between steps. A step hands every
// thread the same function; the threads take blocks of individuals one after another from
// a shared counter, so the work is balanced whatever each block costs, and since a block's
// draws start at a place of the stream fixed by the data, which thread runs a block never
// shows in the results.
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "quorvel.h"

#define BLOCKCOPIES 32768  // observed copies a block aims at
#define SPIN 4000          // polls of a waiting thread before it sleeps

static inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

int ThreadCount() {
  if (THREADS > 0) return THREADS;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

struct Pool {
  int n;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable wake, idle;
  void (*fn)(void *, int);
  void *ctx;
  std::atomic<uint64_t> gen;  // the job in hand; a change wakes the threads
  std::atomic<int> busy;      // threads still at the job
  bool quit;
  std::unique_ptr<std::atomic<uint32_t>[]> done;  // per block: the stamp of the run that did it
  int ndone;
  uint32_t stamp;
  // Work the threads take up between steps, one short piece at a time; offers counts the
  // times new work was offered, so that a thread that found none sleeps until the next.
  int (*bg)(void *ctx, int t);
  void *bgctx;
  std::atomic<uint64_t> offers;
};

// Waits for the next step, doing background pieces meanwhile; 0 when the pool stops.
static int NextStep(Pool *p, int t, uint64_t seen) {
  uint64_t offered = ~0ull;
  for (int i = 0;; i++) {
    if (p->gen.load(std::memory_order_acquire) != seen) return 1;
    uint64_t o = p->offers.load(std::memory_order_acquire);
    if (p->bg && o != offered) {
      if (p->bg(p->bgctx, t)) {
        i = 0;
        continue;
      }
      offered = o;  // nothing to take up: wait for a step or a new offer
    }
    if (i < SPIN) {
      Pause();
      continue;
    }
    std::unique_lock<std::mutex> lk(p->mu);
    p->wake.wait(lk, [&] {
      return p->quit || p->gen.load(std::memory_order_acquire) != seen ||
             (p->bg && p->offers.load(std::memory_order_acquire) != offered);
    });
    if (p->quit) return 0;
    i = 0;
  }
}

static void Worker(Pool *p, int t) {
  uint64_t seen = 0;
  for (;;) {
    if (!NextStep(p, t, seen)) return;
    seen = p->gen.load(std::memory_order_acquire);
    p->fn(p->ctx, t);
    if (p->busy.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lk(p->mu);
      p->idle.notify_one();
    }
  }
}

Pool *StartPool(int threads, int (*piece)(void *, int), void *ctx) {
  Pool *p = new Pool;
  p->n = threads;
  p->fn = nullptr;
  p->ctx = nullptr;
  p->gen.store(0);
  p->busy.store(0);
  p->quit = false;
  p->ndone = 0;
  p->stamp = 0;
  p->bg = piece;
  p->bgctx = ctx;
  p->offers.store(0);
  for (int t = 1; t < threads; t++) p->threads.emplace_back(Worker, p, t);
  return p;
}

void StopPool(Pool *p) {
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->quit = true;
  }
  p->wake.notify_all();
  for (auto &t : p->threads) t.join();
  delete p;
}

void OfferBackground(Pool *p) {
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->offers.fetch_add(1, std::memory_order_release);
  }
  p->wake.notify_all();
}

void PoolRun(Pool *p, void (*fn)(void *, int), void *ctx) {
  {
    std::lock_guard<std::mutex> lk(p->mu);
    p->fn = fn;
    p->ctx = ctx;
    p->busy.store(p->n - 1, std::memory_order_relaxed);
    p->gen.fetch_add(1, std::memory_order_release);
  }
  p->wake.notify_all();
  fn(ctx, 0);
  for (int i = 0; i < SPIN && p->busy.load(std::memory_order_acquire) > 0; i++) Pause();
  if (p->busy.load(std::memory_order_acquire) > 0) {
    std::unique_lock<std::mutex> lk(p->mu);
    p->idle.wait(lk, [&] { return p->busy.load(std::memory_order_acquire) == 0; });
  }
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

// Blocks of whole individuals with about BLOCKCOPIES observed copies each, at least four
// per thread while there are individuals enough, and the jump of the source to each.
void MakePlan(Sampler &s, const long long *observed) {
  Plan &p = s.plan;
  long long total = 0;
  for (int ind = 0; ind < NUMINDS; ind++) total += observed[ind];
  long long want = (total + BLOCKCOPIES - 1) / BLOCKCOPIES;
  if (want < 4LL * s.threads) want = 4LL * s.threads;
  if (s.threads == 1) want = 1;
  if (want > NUMINDS) want = NUMINDS;
  p.first.assign(1, 0);
  std::vector<long long> off(1, 0);
  long long cum = 0;
  for (int ind = 0; ind < NUMINDS; ind++) {
    long long b = (long long)p.first.size();
    if (b < want && ind > p.first.back() && (double)cum >= (double)total * b / want) {
      p.first.push_back(ind);
      off.push_back(cum);
    }
    cum += observed[ind];
  }
  p.nblocks = (int)p.first.size();
  p.first.push_back(NUMINDS);
  off.push_back(total);
  p.maxcopies = 0;
  for (int b = 0; b < p.nblocks; b++)
    if (off[b + 1] - off[b] > p.maxcopies) p.maxcopies = off[b + 1] - off[b];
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
  r.window = nb < 4 * s.threads ? nb : 4 * s.threads;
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
        while (b >= r.frontier.load(std::memory_order_acquire) + r.window) {
          TryFold(r);
          Pause();
        }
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
    while (r.frontier.load(std::memory_order_acquire) < nb) TryFold(r);
}
