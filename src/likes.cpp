// likes: the log likelihood of the sweeps, folded from the totals that the origin update forms,
// and the output that waits for it.
//
// The log likelihood of a sweep is a rescaled running product over the totals of its copies in
// their order, the same totals the origin update forms to draw their origins. With one thread
// the update folds them as it goes. With threads every block of copies leaves its totals in a
// slot of a ring and one thread at a time folds the slots in order, while the others draw; a
// block finds its slot when the fold is near enough (the ring is bounded in bytes). Near the end
// of an update a block that finds no slot leaves none: its totals are formed again, from the
// sweep's Q and P kept for it, by threads that have nothing else to do while the next sweep's
// first steps run, so that the fold goes on all the while. Nothing in the sampler reads a
// likelihood: the sweeps go on, and output that needs one (a progress line, a likelihood line,
// the sums of the collected sweeps) waits in its place in line until the value is there.
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "quorvel.h"

enum : uint8_t { WAITING, STORED, DROPPED, FORMING, READY };  // a block's totals

using Clock = std::chrono::steady_clock;

struct LikeJob {
  int n;          // the sweep
  long long seq;  // its place among the jobs: its first block is seq * nblocks in the blocks' line
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::vector<double> q, pt;  // the Q and P (by locus, allele, cluster) a dropped block is formed from
  std::atomic<int> kept, done, dropped;
  double like, product;  // the fold so far
  double value;
};

struct Entry {
  int n;  // the sweep whose likelihood it needs; -1 none
  std::function<void(double)> emit;
};

struct Likes {
  LikeSource src;          // what a dropped block's totals are formed again from
  const Plan *plan;
  Pool *pool = nullptr;
  int nb = 0;              // blocks of a job
  long long width = 1;     // slots of the ring
  std::vector<double> ring;
  int cap = 1;             // jobs pending at most
  std::vector<std::unique_ptr<LikeJob>> jobs;  // job seq at seq % cap
  // Each on a cache line of its own: the folder writes foldfront while others poll the rest.
  alignas(64) std::atomic<long long> pushed{0};
  alignas(64) std::atomic<long long> foldfront{0};
  alignas(64) std::atomic<int> folding{0};
  alignas(64) std::atomic<uint32_t> events{0};  // changes when a job ends or a block is formed
  alignas(64) std::atomic<long long> nextform{LLONG_MAX};  // the first dropped block not taken
  alignas(64) long long front = 0;  // the first job not yet taken in by the main thread
  std::unique_ptr<std::atomic<uint32_t>[]> freed;  // per slot: changes when it is folded
  std::mutex mu;           // the claims of dropped blocks and the jobs' start
  std::vector<std::vector<double>> spare;  // P buffers of finished jobs
  // How many of an update's last blocks may be dropped: follows the time the fold had free.
  int drop = 0, mindrop = 0;
  Clock::time_point ended;
  int started = 0;
  std::atomic<long long> foldns{0}, foldcopies{0};  // the fold's time and copies, for its rate
  // The output that waits, and the likelihoods known.
  std::deque<Entry> out;
  std::map<int, double> known;
  double last = 0.0;  // the likelihood of the last job
  int flushing = 0;
};

static Likes *ACTIVE;  // the run's, for the output still due at a fatal stop

static void FlushBeforeKill();

Likes *StartLikes(const Sampler &s) {
  Likes *L = new Likes;
  L->plan = &s.plan;
  L->pool = s.pool;
  if (s.pool) {
    const Plan &p = s.plan;
    L->nb = p.nblocks;
    long long slot = p.maxcopies > 0 ? p.maxcopies : 1, half = p.keep / 2;
    L->width = half / (8 * slot);
    if (L->width < 1) L->width = 1;
    if (L->width > L->nb) L->width = L->nb;
    L->ring.resize((size_t)(L->width * slot));
    L->freed.reset(new std::atomic<uint32_t>[L->width]);
    for (long long i = 0; i < L->width; i++) L->freed[i].store(0);
    // The kept Q and P of a sweep with dropped blocks; without room for one, none is dropped.
    double kept = 8.0 * ((double)NUMINDS * MAXPOPS + (double)NUMLOCI * MAXPOPS * MAXALLELES);
    double fit = half / kept;
    L->cap = 1 + (fit < 1 ? 0 : fit > 3 ? 3 : (int)fit);
    L->jobs.resize(L->cap);
    for (auto &j : L->jobs) {
      j.reset(new LikeJob);
      j->state.reset(new std::atomic<uint8_t>[L->nb]);
    }
  }
  ACTIVE = L;
  KILLHOOK = FlushBeforeKill;
  return L;
}

void StopLikes(Likes *L) {
  if (!L) return;
  if (ACTIVE == L) ACTIVE = nullptr, KILLHOOK = nullptr;
  delete L;
}

static inline double *Slot(Likes *L, long long g) {
  return L->ring.data() + (size_t)(g % L->width) * (size_t)L->plan->maxcopies;
}

static inline long long Copies(const Likes *L, int b) {
  return (long long)(L->plan->jump[b + 1].n - L->plan->jump[b].n);
}

static inline LikeJob *JobOf(Likes *L, long long g) { return L->jobs[(g / L->nb) % L->cap].get(); }

// Folds the blocks in order from the fold's front while their totals are there, at most limit,
// unless another thread folds; the number folded.
static int TryFold(Likes *L, int limit) {
  int did = 0;
  for (;;) {
    if (L->folding.exchange(1, std::memory_order_acquire)) return did;
    Clock::time_point t0 = Clock::now();
    double copies = 0;
    for (; did < limit; did++) {
      long long g = L->foldfront.load(std::memory_order_relaxed);
      if (g >= L->pushed.load(std::memory_order_acquire) * L->nb) break;
      LikeJob *j = JobOf(L, g);
      int b = (int)(g % L->nb), st = j->state[b].load(std::memory_order_acquire);
      if (st != STORED && st != READY) break;
      double like = j->like, product = j->product;  // in registers: the slot may alias them
      FoldSlot(like, product, Slot(L, g), Copies(L, b));
      j->like = like, j->product = product;
      copies += Copies(L, b);
      L->foldfront.store(g + 1, std::memory_order_release);
      Wake(L->freed[g % L->width]);  // the block that takes the slot next may go on
      if (b == L->nb - 1) {
        j->value = j->like + log(j->product);
        j->done.store(1, std::memory_order_release);
        Wake(L->events);
      }
      // A dropped block that comes within reach: one idle thread may form it.
      if (L->nextform.load(std::memory_order_acquire) == g + L->width) OfferBackground(L->pool, 0);
    }
    L->foldns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(),
                        std::memory_order_relaxed);
    L->foldcopies.fetch_add((long long)copies, std::memory_order_relaxed);
    L->folding.store(0, std::memory_order_release);
    // A block that came in while this thread held the fold would find no one to fold it.
    long long g = L->foldfront.load(std::memory_order_acquire);
    if (did >= limit || g >= L->pushed.load(std::memory_order_acquire) * L->nb) return did;
    int st = JobOf(L, g)->state[g % L->nb].load(std::memory_order_acquire);
    if (st != STORED && st != READY) return did;
  }
}

// The first dropped block of a job whose Q and P are kept, from g on, not yet taken; under mu.
static long long NextDropped(Likes *L, long long g) {
  for (long long end = L->pushed.load(std::memory_order_acquire) * L->nb; g < end; g++) {
    LikeJob *j = JobOf(L, g);
    if (!j->kept.load(std::memory_order_acquire)) g = (g / L->nb + 1) * L->nb - 1;  // none yet
    else if (j->state[g % L->nb].load(std::memory_order_acquire) == DROPPED) return g;
  }
  return LLONG_MAX;
}

// Whether a dropped block is within reach of the fold (its slot free): one to form.
static inline int Formable(Likes *L) {
  return L->nextform.load(std::memory_order_acquire) <
         L->foldfront.load(std::memory_order_acquire) + L->width;
}

// Forms again the totals of the first dropped block within reach; 0 when there is none.
static int FormOne(Likes *L) {
  if (!Formable(L)) return 0;
  LikeJob *j;
  long long g;
  {
    std::lock_guard<std::mutex> lk(L->mu);
    if (!Formable(L)) return 0;
    g = L->nextform.load(std::memory_order_relaxed);
    j = JobOf(L, g);
    j->state[g % L->nb].store(FORMING, std::memory_order_relaxed);
    L->nextform.store(NextDropped(L, g + 1), std::memory_order_release);
  }
  int b = (int)(g % L->nb);
  const Plan &p = *L->plan;
  L->src.totals(L->src, j->q.data(), j->pt.data(), p.first[b], p.first[b + 1], Slot(L, g));
  j->state[b].store(READY, std::memory_order_release);
  Wake(L->events);
  return 1;
}

// Whether the block at the fold's front has its totals, and no thread folds.
static inline int Foldable(Likes *L) {
  if (L->folding.load(std::memory_order_relaxed)) return 0;
  long long g = L->foldfront.load(std::memory_order_acquire);
  if (g >= L->pushed.load(std::memory_order_acquire) * L->nb) return 0;
  int st = JobOf(L, g)->state[g % L->nb].load(std::memory_order_acquire);
  return st == STORED || st == READY;
}

// One short piece of the likelihoods' work: a few blocks folded, or one formed again and then
// folded if the fold has come to it (whoever makes a block's totals ready folds after it, so
// that the fold never waits for a thread that sleeps). The checks first read only, so that
// threads that wait and poll cost the folder little.
static int Help(Likes *L) {
  if (Foldable(L) && TryFold(L, 8)) return 1;
  if (!FormOne(L)) return 0;
  TryFold(L, 8);
  return 1;
}

int LikeWork(Likes *L) { return Help(L); }

// Whether done() holds, after helping for as long as there is work and it does not: a thread
// that then sleeps leaves nothing it could have done, so the work never waits for a sleeper.
template <class F>
static bool HelpUntil(Likes *L, F done) {
  for (;;) {
    if (done()) return true;
    if (!Help(L)) return done();
  }
}

// The jobs that have ended, taken in in order: their likelihoods known.
static void TakeIn(Likes *L) {
  while (L->front < L->pushed.load(std::memory_order_acquire)) {
    LikeJob *j = L->jobs[L->front % L->cap].get();
    if (!j->done.load(std::memory_order_acquire)) break;
    L->known[j->n] = L->last = j->value;
    if (!j->pt.empty()) {
      std::lock_guard<std::mutex> lk(L->mu);
      L->spare.push_back(std::vector<double>());
      L->spare.back().swap(j->pt);
    }
    L->front++;
  }
}

LikeJob *BeginLike(Sampler &s, const LikeSource &src) {
  Likes *L = s.likes;
  // Room for the job: the oldest are taken in as they end.
  WaitFor(L->events, [&] {
    return HelpUntil(L, [&] {
      TakeIn(L);
      return L->pushed.load() - L->front < L->cap;
    });
  });
  std::lock_guard<std::mutex> lk(L->mu);
  L->src = src;
  long long seq = L->pushed.load(std::memory_order_relaxed);
  LikeJob *j = L->jobs[seq % L->cap].get();
  j->n = s.sweep, j->seq = seq;
  for (int b = 0; b < L->nb; b++) j->state[b].store(WAITING, std::memory_order_relaxed);
  j->kept.store(0), j->done.store(0), j->dropped.store(0);
  j->like = 0.0, j->product = 1.0;
  // The blocks the fold could not reach in the time it had free after the last update (or the
  // backlog it still had then) move the drop zone.
  if (L->started && L->cap > 1) {
    double idle = std::chrono::duration<double>(Clock::now() - L->ended).count();
    double ns = (double)L->foldns.load(std::memory_order_relaxed);
    double rate = ns > 0 ? L->foldcopies.load(std::memory_order_relaxed) / (ns * 1e-9) : 0.0;
    long long behind = seq * L->nb - L->foldfront.load();
    double perblock = (double)L->plan->jump[L->nb].n / L->nb;
    int step = (int)((idle * rate) / (perblock > 0 ? perblock : 1)) / 2;
    L->drop += behind > 0 ? -(int)std::min<long long>(behind, L->nb) : step;
    L->drop = std::max(0, std::min(L->drop, L->nb / 2));
  }
  L->drop = std::max(L->drop, L->mindrop);
  L->pushed.store(seq + 1, std::memory_order_release);
  return j;
}

double *LikeSlot(Sampler &s, LikeJob *j, int b) {
  Likes *L = s.likes;
  long long g = j->seq * L->nb + b;
  auto near = [&] { return g < L->foldfront.load(std::memory_order_acquire) + L->width; };
  if (near()) return Slot(L, g);
  if (b >= L->nb - L->drop) return nullptr;
  WaitFor(L->freed[g % L->width], [&] { return HelpUntil(L, near); });
  return Slot(L, g);
}

void LikeDrawn(Sampler &s, LikeJob *j, int b, const double *slot) {
  Likes *L = s.likes;
  if (!slot) j->dropped.fetch_add(1, std::memory_order_relaxed);
  j->state[b].store(slot ? STORED : DROPPED, std::memory_order_release);
  TryFold(L, 1 << 30);
}

void EndLike(Sampler &s, LikeJob *j, const double *Q) {
  Likes *L = s.likes;
  {
    std::lock_guard<std::mutex> lk(L->mu);
    if (j->dropped.load() > 0) {
      j->q.assign(Q, Q + QPos(NUMINDS, 0));
      j->pt.swap(s.pt);
      if (!L->spare.empty()) {
        s.pt.swap(L->spare.back());
        L->spare.pop_back();
      }
      j->kept.store(1, std::memory_order_release);
      long long first = NextDropped(L, j->seq * L->nb);
      if (first < L->nextform.load(std::memory_order_relaxed))
        L->nextform.store(first, std::memory_order_release);
    }
  }
  Wake(L->events);
  if (s.pool) OfferBackground(s.pool);  // the rest of the fold, and the dropped blocks, to idle threads
  L->ended = Clock::now();
  L->started = 1;
}

// The sampler's, made when a sampler without threads first needs one.
static Likes *Of(Sampler &s) {
  if (!s.likes) s.likes = StartLikes(s);
  return s.likes;
}

void LikeLimits(Sampler &s, long long width, int drop) {
  Likes *L = s.likes;
  if (!s.pool || L->pushed.load() != L->front) return;
  L->width = std::max(1LL, std::min(width, (long long)L->nb));
  L->freed.reset(new std::atomic<uint32_t>[L->width]);
  for (long long i = 0; i < L->width; i++) L->freed[i].store(0);
  L->ring.assign((size_t)(L->width * std::max(1LL, L->plan->maxcopies)), 0.0);
  L->foldfront.store(L->pushed.load() * L->nb);
  L->mindrop = drop;
}

void LikeKnown(Sampler &s, int n, double like) {
  Likes *L = Of(s);
  L->known[n] = L->last = like;
}

// Runs the output whose likelihoods are known, in order.
static void RunDue(Likes *L) {
  while (!L->out.empty()) {
    Entry &e = L->out.front();
    auto at = L->known.find(e.n);
    if (e.n >= 0 && at == L->known.end()) break;
    std::function<void(double)> emit = std::move(e.emit);
    double like = e.n >= 0 ? at->second : 0.0;
    L->out.pop_front();
    emit(like);
  }
  // Only the sweeps that output still waits for, and the latest, stay known.
  int keep = L->out.empty() ? (L->known.empty() ? 0 : L->known.rbegin()->first) : L->out.front().n;
  while (!L->known.empty() && L->known.begin()->first < keep && L->known.size() > 1)
    L->known.erase(L->known.begin());
}

void AfterLike(Sampler &s, int n, std::function<void(double)> emit) {
  Likes *L = Of(s);
  if (L->out.empty() && (n < 0 || L->known.count(n))) {
    emit(n < 0 ? 0.0 : L->known[n]);
    return;
  }
  L->out.push_back(Entry{n, std::move(emit)});
}

void Say(Sampler &s, const char *text) {
  std::string t = text;
  AfterLike(s, -1, [t](double) { fputs(t.c_str(), stdout); });
}

// Takes in the ended jobs and runs the output that is due until at most leave jobs are pending
// (and, with leave 0, no output waits); leave < 0 waits for nothing.
static void Settle(Likes *L, int leave) {
  for (;;) {
    TakeIn(L);
    RunDue(L);
    long long pending = L->pushed.load() - L->front;
    if (leave < 0 || (pending <= leave && (leave > 0 || L->out.empty()))) return;
    if (pending == 0) {
      // Output that waits for a likelihood no update forms: a fault of the program; shown as
      // not a number rather than waited for for ever.
      L->known[L->out.front().n] = NAN;
      continue;
    }
    LikeJob *j = L->jobs[L->front % L->cap].get();
    WaitFor(L->events, [&] { return HelpUntil(L, [&] { return j->done.load(std::memory_order_acquire) != 0; }); });
  }
}

void StopInSweeps(Sampler &s, const char *msg) {
  Say(s, msg);
  Kill();
}

void SettleLikes(Sampler &s, Chain &, int leave) {
  if (s.likes) Settle(s.likes, leave);
}

double WaitLike(Sampler &s) {
  Likes *L = s.likes;
  if (!L || !s.pool || L->pushed.load() == 0) return s.like;
  LikeJob *j = L->jobs[(L->pushed.load() - 1) % L->cap].get();
  WaitFor(L->events, [&] { return HelpUntil(L, [&] { return j->done.load(std::memory_order_acquire) != 0; }); });
  return j->value;
}

// A fatal stop in the middle of the sweeps: the output due before it comes first.
static void FlushBeforeKill() {
  Likes *L = ACTIVE;
  if (!L || L->flushing) return;
  L->flushing = 1;
  Settle(L, 0);
}
