// Stand-in until the ONNX Runtime embedder is built: embed_text then uses
// its hash fallback.
#include "indexing/sentence_embedder.h"

namespace morvex {

Result<std::unique_ptr<SentenceEmbedder>> create_sentence_embedder() {
  return make_error("sentence-embedding runtime not available");
}

}  // namespace morvex
