// Glue: labels of combinations given as the columns of an integer node
// matrix, built at once or, for long matrices, deferred until R reads them.
#pragma once

#include <Rcpp.h>

// Labels of the columns of `node_matrix` (checked by the caller: an integer
// matrix), from `names` (NULL, or one plain ASCII string per node): with more
// than `defer_from` columns a string vector whose labels are made as R reads
// them (and all at once the first time R asks for its storage).
SEXP combination_labels_of_matrix(SEXP node_matrix, int n_nodes, SEXP names,
                                  R_xlen_t defer_from);
