// likes: the log likelihood of the sweeps, folded from the totals that the origin update forms,
// and the output that waits for it.
//
// The log likelihood of a sweep is a rescaled running product over the totals of its copies in
// their order, the same totals the origin update forms to draw their origins. With one thread
// the update folds them as it goes. With threads every sweep has a fold of its own: each block
// of copies leaves its totals in a free slot of a ring (bounded in bytes) when the sweep's fold
// is near enough, and one thread at a time folds that sweep's slots in order while the others
// draw. A block that finds no slot leaves none: its totals are formed again, from the sweep's Q
// and P kept for it, by the thread that folds the sweep when its fold comes to the block, or
// ahead of the fold into a free slot by a thread that has nothing else to do. So the folds of
// several sweeps go on at once, each in its own order, while the next sweeps run. Nothing in
// the sampler reads a likelihood: the sweeps go on, and output that needs one (a progress
// line, a likelihood line, the sums of the collected sweeps) waits in its place in line until
// the value is there. The blocks here are the units of the plan's blocks.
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

struct LikeJob {
  int n;          // the sweep
  std::atomic<long long> seq{0};  // its place among the jobs
  std::unique_ptr<std::atomic<uint8_t>[]> state;
  std::unique_ptr<int[]> slot;  // the ring slot of a stored or formed block
  LikeSource src;               // what a dropped block's totals are formed again from
  std::vector<double> q, pt;    // the Q and P (by locus, allele, cluster) dropped blocks are formed from
  const double *ptp = nullptr;  // pt's numbers: the sampler's own while the update runs
  std::atomic<int> done{0}, dropped{0};
  // The first block not yet drawn or dropped and not taken (changed under mu): the next to
  // form again when it is dropped.
  std::atomic<int> nextform{0};
  // The fold: its front (the next block), who folds, and the product so far.
  alignas(64) std::atomic<int> front{0};
  alignas(64) std::atomic<int> folding{0};
  double like = 0.0, product = 1.0;
  double value = 0.0;
};

struct Entry {
  int n;  // the sweep whose likelihood it needs; -1 none
  std::function<void(double)> emit;
};

struct Likes {
  const Plan *plan;
  Pool *pool = nullptr;
  int nb = 0;           // blocks of a job
  long long width = 1;  // slots of the ring
  std::vector<double> ring;
  std::vector<int> freeslots;  // under mu
  // Per place in the ring: changes when the block that place waits for comes within reach (the
  // block width places before it is folded), so that a block that waits for a slot sleeps
  // until its own turn and no fold wakes every waiter.
  std::unique_ptr<std::atomic<uint32_t>[]> near;
  int cap = 1;                 // jobs pending at most; with 1 no block may leave its totals out
  int mindrop = 0;             // the last blocks of an update that always leave none; < 0: none may
  int reserve = 0;             // free slots the blocks of older sweeps formed again leave alone
  std::vector<std::unique_ptr<LikeJob>> jobs;  // job seq at seq % cap
  alignas(64) std::atomic<long long> pushed{0};
  alignas(64) std::atomic<long long> oldest{0};  // the first job not yet taken in
  alignas(64) std::atomic<int> nfree{0};
  alignas(64) std::atomic<uint32_t> events{0};  // changes when a block is folded or formed
  std::mutex mu;  // the ring's free slots, the claims of dropped blocks and the jobs' start
  std::vector<std::vector<double>> spare;  // P buffers of finished jobs
  // The output that waits, and the likelihoods known.
  std::deque<Entry> out;
  std::map<int, double> known;
  double last = 0.0;  // the likelihood of the last job
  int flushing = 0;
};

static Likes *ACTIVE;  // the run's, for the output still due at a fatal stop

// Whether a block may leave its totals out. Where none may, one sweep's fold at a time: a
// block that waits then always finds a free slot once it is within reach of the fold.
static inline int Drops(const Likes *L) { return L->cap > 1 && L->mindrop >= 0; }

static void FlushBeforeKill();

static void SetRing(Likes *L, long long width) {
  L->width = std::max(1LL, std::min(width, (long long)L->nb));
  L->ring.assign((size_t)(L->width * std::max(1LL, L->plan->umax)), 0.0);
  L->freeslots.clear();
  for (long long i = L->width - 1; i >= 0; i--) L->freeslots.push_back((int)i);
  L->nfree.store((int)L->width);
  L->near.reset(new std::atomic<uint32_t>[L->width]);
  for (long long i = 0; i < L->width; i++) L->near[i].store(0);
}

int KeptSweeps(long long keep) {
  double kept = 8.0 * ((double)NUMINDS * MAXPOPS + (double)NUMLOCI * MAXPOPS * MAXALLELES);
  double fit = (double)(keep / 2) / kept;
  return fit > 1e6 ? 1000000 : (int)fit;
}

Likes *StartLikes(const Sampler &s) {
  Likes *L = new Likes;
  L->plan = &s.plan;
  L->pool = s.pool;
  if (s.pool) {
    const Plan &p = s.plan;
    L->nb = p.units;
    long long slot = p.umax > 0 ? p.umax : 1, half = p.keep / 2;
    // Half the bytes for the ring, up to sixteen slots a thread: the more totals it holds, the
    // less often a fold waits for a block, and beyond that they stay out of the caches.
    SetRing(L, std::min(half / (8 * slot), 16LL * s.threads));
    // The other half for the kept Q and P of sweeps whose blocks leave their totals out, up to
    // three; without room for one, no block leaves them out: the blocks wait for slots.
    L->cap = 1 + std::min(KeptSweeps(p.keep), 3);
    L->reserve = (int)std::min<long long>(L->width / 2, s.threads);
    L->jobs.resize(L->cap);
    for (auto &j : L->jobs) {
      j.reset(new LikeJob);
      j->state.reset(new std::atomic<uint8_t>[L->nb]);
      j->slot.reset(new int[L->nb]);
      j->front.store(L->nb);
      j->done.store(1);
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

static inline double *SlotAt(Likes *L, int slot) {
  return L->ring.data() + (size_t)slot * (size_t)L->plan->umax;
}

static inline long long Copies(const Likes *L, int b) {
  return L->plan->uoff[b + 1] - L->plan->uoff[b];
}

// A free slot of the ring for block b of j, when b is near enough to j's fold; -1 otherwise.
static int TakeSlot(Likes *L, LikeJob *j, int b) {
  if (b >= j->front.load(std::memory_order_acquire) + L->width || L->nfree.load() == 0) return -1;
  std::lock_guard<std::mutex> lk(L->mu);
  if (L->freeslots.empty()) return -1;
  int sl = L->freeslots.back();
  L->freeslots.pop_back();
  L->nfree.fetch_sub(1);
  return sl;
}

static void FreeSlot(Likes *L, int sl) {
  {
    std::lock_guard<std::mutex> lk(L->mu);
    L->freeslots.push_back(sl);
    L->nfree.fetch_add(1);
  }
}

// The first block of j from b on that is not drawn yet or was dropped; nb when none. Under mu.
static int NextOpen(Likes *L, LikeJob *j, int b) {
  for (; b < L->nb; b++) {
    int st = j->state[b].load(std::memory_order_relaxed);
    if (st == WAITING || st == DROPPED) return b;
  }
  return b;
}

// Takes dropped block b of j to form its totals, when no other thread took it. Under mu.
static int Claim(Likes *L, LikeJob *j, int b) {
  if (j->nextform.load(std::memory_order_relaxed) != b || j->state[b].load() != DROPPED) return 0;
  j->state[b].store(FORMING, std::memory_order_relaxed);
  j->nextform.store(NextOpen(L, j, b + 1), std::memory_order_release);
  return 1;
}

// Forms the totals of block b of j again and folds them on, a piece at a time (no slot).
static void FormAndFold(Likes *L, LikeJob *j, int b) {
  enum { PIECE = 2048 };  // cells: at most as many totals
  double buf[PIECE];
  const Plan &p = *L->plan;
  double like = j->like, product = j->product;
  for (long long c = p.ufirst[b], end = p.ufirst[b + 1]; c < end; c += PIECE) {
    long long n = j->src.totals(j->src, j->q.data(), j->ptp, c, std::min(c + PIECE, end), buf);
    FoldSlot(like, product, buf, n);
  }
  j->like = like, j->product = product;
}

// Whether the block at j's front can be folded now: its totals are there, or it may be
// formed again on the way.
static inline int FrontReady(Likes *L, LikeJob *j, int b) {
  if (b >= L->nb) return 0;
  int st = j->state[b].load(std::memory_order_acquire);
  return st == STORED || st == READY ||
         (st == DROPPED && j->nextform.load(std::memory_order_acquire) == b);
}

// Folds j's blocks in order from its front while their totals are there or may be formed on
// the way, at most limit, unless another thread folds j; the number folded.
static int TryFold(Likes *L, LikeJob *j, int limit) {
  int did = 0;
  for (;;) {
    if (j->folding.exchange(1, std::memory_order_acquire)) return did;
    for (; did < limit; did++) {
      int b = j->front.load(std::memory_order_relaxed);
      if (b >= L->nb) break;
      int st = j->state[b].load(std::memory_order_acquire);
      if (st == STORED || st == READY) {
        double like = j->like, product = j->product;  // in registers: the slot may alias them
        FoldSlot(like, product, SlotAt(L, j->slot[b]), Copies(L, b));
        j->like = like, j->product = product;
        FreeSlot(L, j->slot[b]);
        // Free slots for dropped blocks within reach: one idle thread may form them.
        if (L->pool && b % 4 == 0 && Drops(L) &&
            j->nextform.load(std::memory_order_relaxed) < L->nb)
          OfferBackground(L->pool, 0);
      } else if (st == DROPPED) {
        int mine;
        {
          std::lock_guard<std::mutex> lk(L->mu);
          mine = Claim(L, j, b);
        }
        if (!mine) break;  // another thread forms it into a slot
        FormAndFold(L, j, b);
      } else {
        break;
      }
      j->front.store(b + 1, std::memory_order_release);
      if (!Drops(L)) Wake(L->near[b % L->width]);  // block b + width may take a slot now
      if (b == L->nb - 1) {
        j->value = j->like + log(j->product);
        j->done.store(1, std::memory_order_release);
        Wake(L->events);
      }
    }
    j->folding.store(0, std::memory_order_release);
    // A block that came in while this thread held the fold would find no one to fold it.
    if (did >= limit || !FrontReady(L, j, j->front.load(std::memory_order_acquire))) return did;
  }
}

// The pending jobs, oldest first, each once: f(j) until it returns 1; whether one did.
template <class F>
static int ForPending(Likes *L, F f) {
  long long end = L->pushed.load(std::memory_order_acquire);
  for (long long q = L->oldest.load(std::memory_order_acquire); q < end; q++)
    if (f(L->jobs[q % L->cap].get())) return 1;
  return 0;
}

// A dropped block formed into a free slot ahead of its fold, the first one
// within reach; 0 when there is none.
static int FormAhead(Likes *L) {
  if (L->nfree.load(std::memory_order_acquire) == 0) return 0;
  LikeJob *j = nullptr;
  int b = -1, sl = -1;
  // The newest sweep's update may still be drawing: the ring's last slots are left to its
  // blocks, so that the older folds' blocks formed again do not push its totals out.
  long long newest = L->pushed.load(std::memory_order_acquire) - 1;
  auto within = [&](LikeJob *x) {
    int d = x->nextform.load(std::memory_order_acquire);
    return d < L->nb &&
           (x->seq.load(std::memory_order_relaxed) == newest || L->nfree.load(std::memory_order_relaxed) > L->reserve) &&
           d < x->front.load(std::memory_order_acquire) + L->width &&
           x->state[d].load(std::memory_order_acquire) == DROPPED;
  };
  if (!ForPending(L, within)) return 0;
  {
    std::lock_guard<std::mutex> lk(L->mu);
    if (L->freeslots.empty()) return 0;
    ForPending(L, [&](LikeJob *x) {
      int d = x->nextform.load(std::memory_order_relaxed);
      if (!within(x) || !Claim(L, x, d)) return 0;
      j = x, b = d;
      return 1;
    });
    if (!j) return 0;
    sl = L->freeslots.back();
    L->freeslots.pop_back();
    L->nfree.fetch_sub(1);
  }
  const Plan &p = *L->plan;
  j->src.totals(j->src, j->q.data(), j->ptp, p.ufirst[b], p.ufirst[b + 1], SlotAt(L, sl));
  j->slot[b] = sl;
  j->state[b].store(READY, std::memory_order_release);
  TryFold(L, j, 2);  // whoever makes a block's totals ready folds after it
  return 1;
}

// One short piece of the likelihoods' work: a few blocks of a fold whose front is ready, or a
// dropped block formed ahead of its fold. The checks first read only, so that threads that
// wait and poll cost the folders little.
static int Help(Likes *L) {
  auto fold = [&](LikeJob *j) {
    return !j->folding.load(std::memory_order_relaxed) &&
           FrontReady(L, j, j->front.load(std::memory_order_acquire)) && TryFold(L, j, 2) > 0;
  };
  return ForPending(L, fold) || FormAhead(L);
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
  for (long long q; (q = L->oldest.load()) < L->pushed.load(std::memory_order_acquire);) {
    LikeJob *j = L->jobs[q % L->cap].get();
    if (!j->done.load(std::memory_order_acquire)) break;
    L->known[j->n] = L->last = j->value;
    {
      std::lock_guard<std::mutex> lk(L->mu);
      if (!j->pt.empty()) {
        L->spare.push_back(std::vector<double>());
        L->spare.back().swap(j->pt);
      }
      L->oldest.store(q + 1, std::memory_order_release);
    }
  }
}

LikeJob *BeginLike(Sampler &s, const LikeSource &src, const double *Q) {
  Likes *L = s.likes;
  // Room for the job: the oldest are taken in as they end.
  WaitFor(L->events, [&] {
    return HelpUntil(L, [&] {
      TakeIn(L);
      return L->pushed.load() - L->oldest.load() < (Drops(L) ? L->cap : 1);
    });
  });
  std::lock_guard<std::mutex> lk(L->mu);
  long long seq = L->pushed.load(std::memory_order_relaxed);
  LikeJob *j = L->jobs[seq % L->cap].get();
  while (j->folding.exchange(1, std::memory_order_acquire)) Pause();  // a thread that looked late
  j->n = s.sweep;
  j->seq.store(seq, std::memory_order_relaxed);
  j->src = src;
  for (int b = 0; b < L->nb; b++) j->state[b].store(WAITING, std::memory_order_relaxed);
  j->done.store(0), j->dropped.store(0);
  j->nextform.store(0);
  // A sweep whose blocks may leave their totals out keeps its Q from the start, so that they
  // are formed again while the update still runs; its P is the sampler's until the end.
  if (Drops(L)) j->q.assign(Q, Q + QPos(NUMINDS, 0));
  j->ptp = s.pt.data();
  j->like = 0.0, j->product = 1.0;
  j->front.store(0, std::memory_order_relaxed);
  j->folding.store(0, std::memory_order_release);
  L->pushed.store(seq + 1, std::memory_order_release);
  return j;
}

double *LikeSlot(Sampler &s, LikeJob *j, int b) {
  Likes *L = s.likes;
  int drops = Drops(L);
  if (drops && b >= L->nb - L->mindrop) return nullptr;
  int sl = TakeSlot(L, j, b);
  if (sl < 0 && !drops)
    WaitFor(L->near[b % L->width], [&] { return HelpUntil(L, [&] { return (sl = TakeSlot(L, j, b)) >= 0; }); });
  if (sl < 0) return nullptr;
  j->slot[b] = sl;
  return SlotAt(L, sl);
}

void LikeDrawn(Sampler &s, LikeJob *j, int b, const double *slot) {
  Likes *L = s.likes;
  if (!slot) j->dropped.fetch_add(1, std::memory_order_relaxed);
  if (!Drops(L)) {
    j->state[b].store(slot ? STORED : DROPPED, std::memory_order_release);
  } else {
    // The first block not drawn or dropped moves on past a stored one.
    std::lock_guard<std::mutex> lk(L->mu);
    j->state[b].store(slot ? STORED : DROPPED, std::memory_order_release);
    if (slot && j->nextform.load(std::memory_order_relaxed) == b)
      j->nextform.store(NextOpen(L, j, b + 1), std::memory_order_release);
  }
  // A few blocks of this sweep's fold, and a piece of the folds' other work: the thread then
  // goes on drawing, so that the update never waits for a fold.
  TryFold(L, j, 8);
  Help(L);
}

void EndLike(Sampler &s, LikeJob *j) {
  Likes *L = s.likes;
  if (j->dropped.load() > 0) {
    // The P of the dropped blocks stays with the job: the sampler takes a spare one.
    std::lock_guard<std::mutex> lk(L->mu);
    j->pt.swap(s.pt);
    if (!L->spare.empty()) {
      s.pt.swap(L->spare.back());
      L->spare.pop_back();
    }
  }
  Wake(L->events);
  if (s.pool) OfferBackground(s.pool);  // the rest of the folds, and the dropped blocks, to idle threads
}

// The sampler's, made when a sampler without threads first needs one.
static Likes *Of(Sampler &s) {
  if (!s.likes) s.likes = StartLikes(s);
  return s.likes;
}

void LikeLimits(Sampler &s, long long width, int drop) {
  Likes *L = s.likes;
  if (!s.pool || L->pushed.load() != L->oldest.load()) return;
  SetRing(L, width);
  L->reserve = (int)(L->width / 2);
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

// Waits, helping, until job j has ended.
static void WaitJob(Likes *L, LikeJob *j) {
  WaitFor(L->events, [&] { return HelpUntil(L, [&] { return j->done.load(std::memory_order_acquire) != 0; }); });
}

// Takes in the ended jobs and runs the output that is due until at most leave jobs are pending
// (and, with leave 0, no output waits); leave < 0 waits for nothing.
static void Settle(Likes *L, int leave) {
  for (;;) {
    TakeIn(L);
    RunDue(L);
    long long pending = L->pushed.load() - L->oldest.load();
    if (leave < 0 || (pending <= leave && (leave > 0 || L->out.empty()))) return;
    if (pending == 0) {
      // Output that waits for a likelihood no update forms: a fault of the program; shown as
      // not a number rather than waited for for ever.
      L->known[L->out.front().n] = NAN;
      continue;
    }
    WaitJob(L, L->jobs[L->oldest.load() % L->cap].get());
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
  WaitJob(L, j);
  return j->value;
}

// A fatal stop in the middle of the sweeps: the output due before it comes first.
static void FlushBeforeKill() {
  Likes *L = ACTIVE;
  if (!L || L->flushing) return;
  L->flushing = 1;
  Settle(L, 0);
}
