# Shared settings of the build scripts (sourced).
TELVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$TELVO_ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
TELVO_JOBS="${TELVO_JOBS:-$(nproc)}"
