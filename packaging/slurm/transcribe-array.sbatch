#!/bin/bash
# A Slurm job array over an archive: each array task is one shard of the inputs, taken from
# SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT, and runs `lumaro-whisper batch` with the threads
# the task was given. Everything after the script's name goes to `lumaro-whisper batch`:
#
#   sbatch --array=0-19 --cpus-per-task=4 --time=04:00:00 transcribe-array.sbatch \
#       --model small --model_dir /shared/whisper --manifest archive.txt --root /archive --output_dir /results
#
# Submitting the same command again does only what is not done yet (failed files, and those a time
# limit cut off). Each task's report, one JSON line a file, goes to
# $LUMARO_REPORT_DIR/shard-<task>-of-<tasks>.jsonl (./reports by default), overwritten by the
# task's next run.
#
# The defaults below are overridden by sbatch's own options on the command line.
#SBATCH --job-name=lumaro-transcribe
#SBATCH --array=0-3
#SBATCH --cpus-per-task=4
#SBATCH --output=lumaro-transcribe-%A_%a.log
set -euo pipefail

binary=${LUMARO_WHISPER:-lumaro-whisper}
reports=${LUMARO_REPORT_DIR:-reports}
mkdir -p -- "$reports"

# A task asked for one shard each of its array's tasks; outside an array the whole list is one shard.
task=${SLURM_ARRAY_TASK_ID:-0}
tasks=${SLURM_ARRAY_TASK_COUNT:-1}
threads=${SLURM_CPUS_PER_TASK:-1}

exec "$binary" batch --threads "$threads" --report "$reports/shard-$task-of-$tasks.jsonl" "$@"
