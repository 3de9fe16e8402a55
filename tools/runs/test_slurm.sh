#!/usr/bin/env bash
# quorvel-runs --slurm on a real one-node Slurm started here: munged, a MariaDB for the
# accounting, slurmdbd, slurmctld and slurmd, all under a private state folder with a
# slurm.conf for localhost (this machine's cores and memory) and a munge key made for this
# test, stopped by their process ids at the end whatever happens.
#
# K 1-3 x 2 replicates with 2 threads, 200 MB and 1 minute each. One job hits its time limit
# among its sweeps, after a checkpoint, and one is cancelled with scancel while it runs: the
# workflow reports those two as failed, the same command again resubmits exactly those (the
# first going on from its checkpoint) and finishes, sacct shows every final job completed with
# the resources asked for, the results and traces are byte for byte those of the same runs done
# locally, and the summary is built.
#
# Then a projection in chunks: each chunk a job, the join the same bytes as a local one.
#
# Then a start whose Snakemake is killed: starting again is refused while its job runs, and
# after the job is cancelled the stale lock is removed and the run done.
#
# Usage: test_slurm.sh BIN_DIR EXAMPLE_DIR; exits 77 (skip) where Slurm cannot be installed or
# started here (packages missing, not root and no sudo). A daemon that is there but does not
# come up fails the test, with the ends of the daemons' logs.
set -euo pipefail
bin=$1 example=$2
# A test that ran away still stops its daemons: timeout ends it (TERM, trapped below) well
# before CTest would kill it.
[ -n "${QUORVEL_SLURM_TEST:-}" ] || QUORVEL_SLURM_TEST=1 exec timeout 900 bash "$0" "$@"

skip() { echo "SKIP: $*"; exit 77; }
[ -x "$bin/quorvel" ] || skip "$bin/quorvel is not built"
command -v snakemake >/dev/null || skip "snakemake is not installed"
for p in munged mungekey slurmctld slurmd slurmdbd sbatch sacct scancel sinfo mariadbd \
         mariadb-install-db; do
  command -v "$p" >/dev/null || PATH=$PATH:/usr/sbin command -v "$p" >/dev/null ||
    skip "$p is missing (scripts/install-deps.sh --test installs Slurm, munge and MariaDB)"
done
export PATH=$PATH:/usr/sbin
if [ "$(id -u)" -eq 0 ]; then
  as_root() { "$@"; }
elif sudo -n true 2>/dev/null; then
  as_root() { sudo -n "$@"; }
else
  skip "slurmd must run as root to start jobs: run as root or with password-less sudo"
fi

state=$(mktemp -d)
chmod 755 "$state"  # munged wants every folder above its socket open to all
mkdir -p "$state"/{etc,log,run,ctld,spool,runs}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# ---- stopping, whatever happens ----

stop_pid() {  # stop_pid NAME PIDFILE: TERM, then KILL after 20 s
  local pid
  pid=$(cat "$2" 2>/dev/null) || return 0
  [ -n "$pid" ] && as_root kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 200); do
    as_root kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "$1 ($pid) did not stop: killed"
  as_root kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM HUP
  set +e
  [ -n "${runs_pid:-}" ] && kill "$runs_pid" 2>/dev/null && wait "$runs_pid" 2>/dev/null
  if [ -f "$state/run/slurmctld.pid" ]; then  # no job may outlive the test
    scancel --full --quiet --user="$(id -un)" 2>/dev/null || true
    for _ in $(seq 100); do
      [ -z "$(squeue --noheader 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  stop_pid slurmd "$state/run/slurmd.pid"
  stop_pid slurmctld "$state/run/slurmctld.pid"
  stop_pid slurmdbd "$state/run/slurmdbd.pid"
  stop_pid mariadbd "$state/run/mariadbd.pid"
  stop_pid munged "$state/run/munged.pid"
  if [ "$failures" -ne 0 ] || [ -n "${KEEP_LOGS:-}" ]; then
    for f in "$state"/log/*.log; do echo "== $f"; tail -n 20 "$f"; done
  fi
  as_root rm -rf "$state"
}
trap cleanup EXIT
trap 'echo "FAIL: stopped by a signal"; exit 1' INT TERM HUP

wait_for() {  # wait_for SECONDS WHAT COMMAND...: until COMMAND succeeds
  local tries=$(($1 * 5)) what=$2
  shift 2
  for _ in $(seq "$tries"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "FAIL: $what"
  failures=$((failures + 1))
  exit 1
}

# ---- the cluster ----

read -r ctld_port slurmd_port dbd_port db_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(4)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
munge_socket=$state/run/munge.socket

as_root mkdir -m 700 "$state/munge"
as_root mungekey --create --keyfile="$state/munge/munge.key"
as_root munged --socket="$munge_socket" --key-file="$state/munge/munge.key" \
  --pid-file="$state/run/munged.pid" --log-file="$state/log/munged.log" \
  --seed-file="$state/munge/seed" </dev/null >>"$state/log/start.log" 2>&1 ||
  { fail "munged did not start"; exit 1; }

# The accounting database, reached over the loopback with a password made for this run.
db_pass=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
as_root mariadb-install-db --no-defaults --datadir="$state/db" --user=root --skip-test-db \
  --auth-root-authentication-method=socket >>"$state/log/start.log" 2>&1 ||
  { fail "MariaDB did not set up its database"; exit 1; }
printf "CREATE USER 'slurm'@'127.0.0.1' IDENTIFIED BY '%s';\nGRANT ALL ON slurm_acct_db.* TO 'slurm'@'127.0.0.1';\n" \
  "$db_pass" | as_root tee "$state/run/db-init.sql" >/dev/null
as_root chmod 600 "$state/run/db-init.sql"
as_root bash -c 'exec "$@" </dev/null >>"$0" 2>&1 &' "$state/log/start.log" mariadbd --no-defaults \
  --datadir="$state/db" --socket="$state/run/mariadb.socket" --port="$db_port" \
  --bind-address=127.0.0.1 --user=root --pid-file="$state/run/mariadbd.pid" \
  --init-file="$state/run/db-init.sql" --log-error="$state/log/mariadbd.log" --skip-log-bin \
  --innodb-buffer-pool-size=32M
wait_for 60 "MariaDB did not start" grep -q "ready for connections" "$state/log/mariadbd.log"

node=$(slurmd -C | head -n 1 | sed 's/^NodeName=[^ ]*//')
cat >"$state/etc/slurm.conf" <<EOF
ClusterName=quorveltest
SlurmctldHost=localhost
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$munge_socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$state/ctld
SlurmdSpoolDir=$state/spool
SlurmctldPidFile=$state/run/slurmctld.pid
SlurmdPidFile=$state/run/slurmd.pid
SlurmctldLogFile=$state/log/slurmctld.log
SlurmdLogFile=$state/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/linux
AccountingStorageType=accounting_storage/slurmdbd
AccountingStorageHost=localhost
AccountingStoragePort=$dbd_port
AccountingStoragePass=$munge_socket
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
ReturnToService=2
MpiDefault=none
KillWait=5
OverTimeLimit=0
NodeName=qnode NodeAddr=127.0.0.1$node State=UNKNOWN
PartitionName=quorveltest Nodes=ALL Default=YES MaxTime=INFINITE State=UP
EOF
as_root tee "$state/etc/slurmdbd.conf" >/dev/null <<EOF
AuthType=auth/munge
AuthInfo=socket=$munge_socket
DbdHost=localhost
DbdPort=$dbd_port
SlurmUser=root
LogFile=$state/log/slurmdbd.log
PidFile=$state/run/slurmdbd.pid
StorageType=accounting_storage/mysql
StorageHost=127.0.0.1
StoragePort=$db_port
StorageUser=slurm
StoragePass=$db_pass
StorageLoc=slurm_acct_db
EOF
as_root chmod 600 "$state/etc/slurmdbd.conf"
export SLURM_CONF=$state/etc/slurm.conf

as_root env SLURM_CONF="$SLURM_CONF" slurmdbd </dev/null >>"$state/log/start.log" 2>&1
wait_for 60 "slurmdbd did not start" grep -q "slurmdbd version .* started" "$state/log/slurmdbd.log"
as_root env SLURM_CONF="$SLURM_CONF" slurmctld -i </dev/null >>"$state/log/start.log" 2>&1
wait_for 60 "slurmctld did not answer" scontrol ping
as_root env SLURM_CONF="$SLURM_CONF" slurmd -N qnode </dev/null >>"$state/log/start.log" 2>&1
idle() { [ "$(sinfo --noheader --format=%T)" = idle ]; }
wait_for 60 "the node did not come up idle: $(sinfo 2>&1 | tail -n 1)" idle
echo "Slurm $(sinfo --version | cut -d' ' -f2) up: $(sinfo --noheader --format='%N %c CPUs %m MB')"

# ---- the runs ----

# quorvel for the jobs: K2/rep1 is held among its sweeps, once SIGUSR1 has had it write a
# checkpoint, until its time limit (whose SIGTERM lets it go on to stop at a checkpoint), and
# K3/rep2 waits to be cancelled, each only the first time; every run notes its Slurm job id and
# run folder.
runs=$state/runs/slurm
jobs_seen=$state/jobs
cat >"$state/quorvel" <<EOF
#!/bin/bash
case \$PWD in $runs/K*/rep*) echo "\$SLURM_JOB_ID \${PWD#$runs/}" >>$jobs_seen ;; esac
case \$PWD in
  $runs/K2/rep1) [ -e $state/timed-out ] || { touch $state/timed-out
    $bin/quorvel "\$@" & pid=\$!
    until grep -q 'starting MCMC' run.log 2>/dev/null || ! kill -0 \$pid 2>/dev/null; do sleep 0.01; done
    kill -USR1 \$pid
    until [ -e results.ckpt ] || ! kill -0 \$pid 2>/dev/null; do sleep 0.01; done
    kill -STOP \$pid
    trap 'kill -TERM \$pid; kill -CONT \$pid; wait \$pid; exit \$?' TERM
    while :; do sleep 1; done; } ;;
  $runs/K3/rep2) [ -e $state/cancelled ] || { touch $state/cancelled
                                              echo "\$SLURM_JOB_ID" >$state/cancel-me; sleep 600; } ;;
  $state/runs/killed/K1/rep1) [ -e $state/held ] || { touch $state/held; sleep 600; } ;;
esac
exec $bin/quorvel "\$@"
EOF
chmod 755 "$state/quorvel"
settings=("$example" --k 1-3 --reps 2 --burnin 500 --numreps 1000 --set UPDATEFREQ=100 --threads 2)
slurm=(--slurm --mem-mb 200 --runtime 1 --quorvel "$state/quorvel")

cores=$(nproc)
[ "$cores" -gt 4 ] && cores=4 # quorvel-runs refuses more cores than the machine has
"$bin/quorvel-runs" "${settings[@]}" -o "$state/local" --cores "$cores" >"$state/local.out" 2>&1 ||
  { cat "$state/local.out"; fail "the local runs failed"; exit 1; }

# Snakemake looks at its cluster jobs every 10 s, or every second where CI is true.
export CI=true
start=$(date +%s)
"$bin/quorvel-runs" "${settings[@]}" -o "$runs" "${slurm[@]}" >"$state/first.out" 2>&1 &
runs_pid=$!
wait_for 300 "K3/rep2 never started" test -s "$state/cancel-me"
scancel "$(cat "$state/cancel-me")"
status=0
wait "$runs_pid" || status=$?
runs_pid=
last=$(tail -n 1 "$state/first.out")
echo "first start: $(($(date +%s) - start)) s, exit $status: $last"
[ "$status" -eq 1 ] || fail "the first start ended with $status, not 1"
case $last in
  "quorvel-runs: error: 2 of 6 runs failed or did not finish: K2/rep1, K3/rep2;"*) ;;
  *) fail "the first start did not report K2/rep1 and K3/rep2 as failed" ;;
esac

# State of job ids ($@) in the accounting: "id state cpus memory time limit" lines.
accounted() {
  sacct --noheader --allocations --parsable2 --starttime=2000-01-01 \
    --format=JobID,State,AllocCPUS,ReqMem,Timelimit --jobs="$(IFS=,; echo "$*")" | tr '|' ' '
}
first_jobs=$(cut -d' ' -f1 "$jobs_seen" | sort -n | tr '\n' ' ')
timed_out=$(awk '$2 == "K2/rep1" { print $1; exit }' "$jobs_seen")
cancelled=$(awk '$2 == "K3/rep2" { print $1; exit }' "$jobs_seen")
# Accounting may lag a job's end by a moment.
settled() { ! accounted $first_jobs | grep -q -E ' (PENDING|RUNNING|COMPLETING) '; }
wait_for 60 "the accounting never recorded the first jobs' ends" settled
accounted "$timed_out" | grep -q "^$timed_out TIMEOUT " ||
  fail "K2/rep1's job: '$(accounted "$timed_out")', not TIMEOUT"
accounted "$cancelled" | grep -q "^$cancelled CANCELLED" ||
  fail "K3/rep2's job: '$(accounted "$cancelled")', not CANCELLED"

before=$(wc -l <"$jobs_seen")
start=$(date +%s)
"$bin/quorvel-runs" "${settings[@]}" -o "$runs" "${slurm[@]}" >"$state/second.out" 2>&1 ||
  { tail -n 30 "$state/second.out"; fail "the second start failed"; }
echo "second start: $(($(date +%s) - start)) s"
resubmitted=$(tail -n +"$((before + 1))" "$jobs_seen" | cut -d' ' -f2 | sort | tr '\n' ' ')
[ "$resubmitted" = "K2/rep1 K3/rep2 " ] || fail "the second start ran '$resubmitted'"

# The timed-out run went on from the checkpoint it had written among its sweeps.
grep -q "^Resuming at sweep [1-9]" "$runs/K2/rep1/run.log" ||
  fail "K2/rep1 did not resume from its checkpoint: $(grep -m1 -e Resuming -e 'No checkpoint' "$runs/K2/rep1/run.log")"

# The final job of every run: completed, with the CPUs, memory and time asked for.
final=$(awk '{ last[$2] = $1 } END { for (r in last) print last[r] }' "$jobs_seen" | sort -n)
[ "$(echo "$final" | wc -l)" -eq 6 ] || fail "jobs ran for $(echo "$final" | wc -l) runs, not 6"
for job in $final; do
  line=$(accounted "$job")
  [ "$line" = "$job COMPLETED 2 200M 00:01:00" ] || fail "job $job: '$line'"
done
all=$(sacct --noheader --allocations --parsable2 --starttime=2000-01-01 --format=JobID | wc -l)
[ "$all" -eq 8 ] || fail "$all jobs were submitted, not 8 (6 runs and the 2 redone)"

# Byte for byte the local runs, and the summary built from them.
for k in 1 2 3; do
  for r in 1 2; do
    for f in results_f results_q results_trace.tsv; do
      cmp -s "$state/local/K$k/rep$r/$f" "$runs/K$k/rep$r/$f" ||
        fail "K$k/rep$r/$f differs from the local run's"
    done
  done
done
for f in k.tsv q_aligned_K1.tsv q_aligned_K2.tsv q_aligned_K3.tsv; do
  [ -s "$runs/summary/$f" ] && cmp -s "$state/local/summary/$f" "$runs/summary/$f" ||
    fail "summary/$f is missing or differs from the local summary's"
done

# A projection in chunks: every chunk a job of its own, the join done here, and the joined
# results byte for byte those of the same projection in chunks done locally. The example's
# first 40 individuals make the panel; the last 20 are projected in chunks of 8.
proj=$state/proj
names=$(seq -f 'loc%g' 1 12 | tr '\n' ' ')
for part in ref:40:1,80p study:20:81,120p; do
  IFS=: read -r name n rows <<<"$part"
  mkdir -p "$proj/$name"
  sed "s/^#define NUMINDS .*/#define NUMINDS $n/" "$example/mainparams" >"$proj/$name/mainparams"
  printf '#define RANDOMIZE 0\n#define LOCUSNAMES 1\n#define UPDATEFREQ 50\n' >"$proj/$name/extraparams"
  { echo "$names"; sed -n "$rows" "$example/data.txt"; } >"$proj/$name/data.txt"
done
(cd "$proj/ref" && "$bin/quorvel" --print-means -R 200 -D 3 >/dev/null) || fail "the panel's run failed"
chunked=("$proj/study" --project "$proj/ref/results_meanp.tsv" --chunk 8 --reps 1 --burnin 50 --numreps 100
         --no-summary)
"$bin/quorvel-runs" "${chunked[@]}" -o "$proj/local" --cores 2 >"$state/chunks-local.out" 2>&1 ||
  fail "the projection in chunks failed locally"
"$bin/quorvel-runs" "${chunked[@]}" -o "$proj/slurm" --slurm --mem-mb 200 --runtime 1 >"$state/chunks.out" 2>&1 ||
  fail "the projection in chunks failed on Slurm"
for f in results_f results_q results_trace.tsv chunks.tsv; do
  cmp -s "$proj/local/K3/rep1/$f" "$proj/slurm/K3/rep1/$f" || fail "the joined $f on Slurm differs from the local one"
done
jobs=$(sacct --noheader --allocations --parsable2 --starttime=2000-01-01 --format=JobID,State | tail -n 3)
[ "$(sacct --noheader --allocations --parsable2 --starttime=2000-01-01 --format=JobID | wc -l)" -eq $((all + 3)) ] &&
  [ "$(echo "$jobs" | grep -c '|COMPLETED$')" -eq 3 ] || fail "the three chunks were not three completed jobs: $jobs"

# A start whose Snakemake dies (with the login session, say) leaves its job running and its
# lock: starting again is refused while the job runs, and once it is gone the lock is removed.
killed=$state/runs/killed
one=("$example" -o "$killed" --k 1 --reps 1 "${slurm[@]}")
setsid "$bin/quorvel-runs" "${one[@]}" >"$state/killed.out" 2>&1 &
runs_pid=$!
held_job() { squeue --noheader --format='%i %Z' | awk -v d="$killed" '$2 == d { print $1 }'; }
held() { [ -e "$state/held" ] && [ -n "$(held_job)" ]; }
wait_for 120 "the job of the start to be killed never ran" held
kill -9 -- -"$runs_pid" -"$(cut -d' ' -f2 "$killed/.snakemake/quorvel-runs.pid")"
wait "$runs_pid" 2>/dev/null || true
runs_pid=
job=$(held_job)
status=0
"$bin/quorvel-runs" "${one[@]}" >"$state/refused.out" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "Slurm jobs of an earlier start still run in $killed: $job;" \
  "$state/refused.out" || fail "a start beside the running job $job: exit $status, $(tail -n 1 "$state/refused.out")"
scancel "$job"
gone() { [ -z "$(held_job)" ]; }
wait_for 60 "job $job did not end when cancelled" gone
"$bin/quorvel-runs" "${one[@]}" >"$state/resumed.out" 2>&1 || fail "the start after the kill failed"
grep -q "removed the lock of an earlier start" "$state/resumed.out" && [ -s "$killed/K1/rep1/results_f" ] ||
  fail "the start after the kill: $(tail -n 3 "$state/resumed.out")"

[ "$failures" -eq 0 ] || { tail -n 40 "$state"/*.out; exit 1; }
echo "runs on Slurm: all checks passed"
