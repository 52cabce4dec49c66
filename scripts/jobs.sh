# KMX_JOBS=N: how many jobs scripts/build (ninja's compile jobs), scripts/test
# (ctest's entries at a time) and scripts/fuzz (targets at a time, and the
# fuzz build's compile jobs) run at once, on a shared machine or a small one
# short of memory. Sourced by those three.
#
# kmx_jobs DEFAULT prints KMX_JOBS, or DEFAULT when it is not set; one that
# is no positive number is refused with a line on standard error, status 1.
kmx_jobs() {
    if [[ -z ${KMX_JOBS:-} ]]; then
        echo "$1"
    elif [[ $KMX_JOBS =~ ^[1-9][0-9]*$ ]]; then
        echo "$KMX_JOBS"
    else
        echo "${0##*/}: KMX_JOBS must be a positive number, not '$KMX_JOBS'" >&2
        return 1
    fi
}
