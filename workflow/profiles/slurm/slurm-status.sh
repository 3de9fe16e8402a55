#!/usr/bin/env bash
# Snakemake's --cluster-status for Slurm: prints running, success or failed for a job id.
jobid=${1%%;*}  # sbatch --parsable writes "id;cluster" on a multi-cluster system
state=$(sacct -j "$jobid" -X -n -P -o State 2>/dev/null | head -n 1)
if [ -z "$state" ]; then
  state=$(scontrol show job -o "$jobid" 2>/dev/null | grep -o 'JobState=[A-Z_]*' | cut -d= -f2)
fi
case "${state%% *}" in
  COMPLETED) echo success ;;
  "" | PENDING | CONFIGURING | RUNNING | COMPLETING | SUSPENDED | REQUEUED | REQUEUE_HOLD | \
    REQUEUE_FED | RESIZING | SIGNALING | STAGE_OUT | STOPPED | RESV_DEL_HOLD) echo running ;;
  *) echo failed ;;
esac
