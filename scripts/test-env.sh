# Test-wide environment, sourced by scripts/with-test-session.sh after it
# has set the private HOME. $root is the repository.
# The embedding model provisioned by scripts/setup.d/31-embedding-model.sh.
export MORVEX_MODEL_CACHE="$root/.deps/models"
