"""numpy's answer to the semantic search, the baseline of bench_semantic_search.

usage: numpy_search.py VECTORS_FILE ROWS DIM LIMIT
The file holds ROWS x DIM little-endian float32 vectors, then one query.
Each line "go" on standard input runs one query and answers one line: the
milliseconds it took (measured here, so pipes and start-up are left out)
and the LIMIT best row numbers, best first, ties in row order.
"""
import sys
import time

import numpy as np


def main():
    path, rows, dim, limit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    data = np.fromfile(path, dtype="<f4")
    matrix = np.ascontiguousarray(data[: rows * dim].reshape(rows, dim))
    query = np.ascontiguousarray(data[rows * dim : rows * dim + dim])
    # Norms are kept beside the vectors, as the search's cache keeps them.
    norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix))
    rows_index = np.arange(rows)
    for line in sys.stdin:
        if line.strip() != "go":
            continue
        start = time.perf_counter()
        scores = (matrix @ query) / (norms * np.sqrt(query @ query))
        best = np.argpartition(-scores, limit - 1)[:limit]
        best = best[np.lexsort((rows_index[best], -scores[best]))]
        ms = (time.perf_counter() - start) * 1e3
        print("%.4f %s" % (ms, " ".join(str(int(i)) for i in best)), flush=True)


if __name__ == "__main__":
    main()
