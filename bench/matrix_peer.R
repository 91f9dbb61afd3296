# The plain-R peer of the benchmarks, built on Matrix: a sparse 0/1 matrix
# rows x nodes with 1 where the row holds the node or a descendant; takers of
# a combination by intersecting its columns, observed pairs by crossprod.
# `tree` is an atc_tree() (0-based ancestors per node); scores are the
# hypergeometric score -log P(X >= events).

peer_matrix <- function(df, tree) {
  len <- lengths(df$nodes)
  held <- unlist(df$nodes) + 1L
  anc <- tree$ancestors[held]
  i <- rep.int(rep.int(seq_along(len), len), lengths(anc))
  j <- unlist(anc) + 1L
  keep <- !duplicated(i * (length(tree$depths) + 1) + j)
  Matrix::sparseMatrix(i = i[keep], j = j[keep], x = 1, dims = c(nrow(df), length(tree$depths)))
}

peer_hypergeometric <- function(events, takers, n_events, n_rows) {
  -phyper(events - 1, n_events, n_rows - n_events, takers, lower.tail = FALSE, log.p = TRUE)
}

peer_scores <- function(df, tree, combos) {
  m <- peer_matrix(df, tree)
  event <- df$target != 0
  K <- sum(event)
  N <- nrow(df)
  rows_of <- function(node) m@i[seq.int(m@p[node] + 1L, length.out = m@p[node + 1L] - m@p[node])] + 1L
  vapply(combos, function(cmb) {
    rows <- Reduce(intersect, lapply(cmb, rows_of))
    n <- length(rows)
    if (n == 0) return(0)
    peer_hypergeometric(sum(event[rows]), n, K, N)
  }, numeric(1))
}

# Every observed pair (0-based first < second, ordered by first then second)
# with its takers, events and score.
peer_pairs <- function(df, tree) {
  m <- peer_matrix(df, tree)
  event <- df$target != 0
  takers <- Matrix::summary(Matrix::triu(Matrix::crossprod(m), 1))
  events <- Matrix::summary(Matrix::triu(Matrix::crossprod(m[event, , drop = FALSE]), 1))
  rm(m)
  n_nodes <- length(tree$depths)
  out <- data.frame(first = takers$i - 1L, second = takers$j - 1L, takers = takers$x)
  out <- out[order(out$first, out$second), ]
  # Pairs keyed by one double: exact below 2^53.
  ev <- events$x[match((out$first) * n_nodes + out$second,
                       (events$i - 1) * n_nodes + (events$j - 1))]
  out$events <- ifelse(is.na(ev), 0, ev)
  out$score <- peer_hypergeometric(out$events, out$takers, sum(event), nrow(df))
  rownames(out) <- NULL
  out
}
