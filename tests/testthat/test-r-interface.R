# User-facing helpers: trees from codes and parent tables, code mapping,
# argument checks and the takers wrapper.

# Brute-force coverage from the definition: every class of the combination
# has itself or a descendant (a code extending it) among the row's codes.
takes_by_codes <- function(row_codes, class_codes) {
  all(vapply(class_codes, function(cl) any(startsWith(row_codes, cl)), logical(1)))
}

test_that("tree_from_codes orders classes in pre-order and hangs codes under their longest prefix", {
  tree <- tree_from_codes(c("N05B", "C", "N", "N02AA", "N05", "C10"),
                          c("Anxiolytics", "Cardio", "Nervous", "Opium alkaloids",
                            "Psycholeptics", "Lipids"))
  expect_equal(tree$code, c("C", "C10", "N", "N02AA", "N05", "N05B"))
  expect_equal(tree$depth, c(1, 2, 1, 2, 2, 3))
  expect_equal(tree$parent, c(NA, "C", NA, "N", "N", "N05"))
  expect_equal(tree$name[4], "Opium alkaloids")
  # The native tree agrees on the structure.
  native <- test_tree_info(test_create_tree_constructor1(tree, "depth", NULL, "name"))
  expect_equal(native$upper_bound, subtree_upper_bounds(tree$depth))
  expect_equal(subtree_upper_bounds(c(1L, 2L, 3L, 2L, 1L)), c(3L, 2L, 2L, 3L, 4L))
})

test_that("tree helpers refuse malformed input with the argument's name", {
  expect_error(tree_from_codes(c("A", "A1", "A")), "`codes` has duplicated codes: A", fixed = TRUE)
  expect_error(tree_from_codes(c("A", NA)), "`codes` must not contain NA", fixed = TRUE)
  expect_error(tree_from_codes(c("A", "B"), names = "x"), "`names` must have one entry", fixed = TRUE)
  expect_error(tree_from_parents(c("a", "b"), c("b", "a")), "cycle", fixed = TRUE)
  expect_error(tree_from_parents(c("a", "b"), c(NA, "z")), "missing from `child`: z", fixed = TRUE)
  expect_error(tree_from_parents(c("a", "b", "c"), c(NA, "c", "b")),
               "cannot be reached from a top-level class: b, c", fixed = TRUE)
  expect_error(tree_info(data.frame(level = 1)), "`tree` must have a `depth` column", fixed = TRUE)
  expect_error(tree_info(c(1, 3)), "node 1 has depth 3 after depth 1", fixed = TRUE)
  expect_error(tree_info(c(1, 0)), "positive whole numbers", fixed = TRUE)
})

test_that("tree_from_parents rebuilds the example tree from its parent table", {
  by_codes <- tree_from_codes(drug_tree$code, drug_tree$name)
  shuffled <- by_codes[c(nrow(by_codes):1), ]
  rebuilt <- tree_from_parents(shuffled$code, shuffled$parent, shuffled$name)
  # Children come in order of appearance, here reversed; the set of
  # (code, depth, parent) triples and the pre-order property must hold.
  expect_setequal(paste(rebuilt$code, rebuilt$depth, rebuilt$parent),
                  paste(by_codes$code, by_codes$depth, by_codes$parent))
  father_row <- match(rebuilt$parent, rebuilt$code)
  expect_true(all(is.na(father_row) | father_row < seq_len(nrow(rebuilt))))
  expect_equal(rebuilt$depth[!is.na(father_row)], rebuilt$depth[father_row[!is.na(father_row)]] + 1)
  expect_equal(by_codes$depth, drug_tree$depth)
})

test_that("codes_to_nodes maps codes to 0-based nodes and reports unknown codes", {
  expect_equal(codes_to_nodes(strsplit(drug_patients$codes, ","), drug_tree), drug_patients$nodes)
  expect_equal(codes_to_nodes(drug_patients$codes[1:20], drug_tree), drug_patients$nodes[1:20])
  tree <- tree_from_codes(c("N", "N02", "N05"))
  expect_warning(nodes <- codes_to_nodes(list(c("N02", "X1", NA), c("X2", "N05"), character(0)), tree),
                 "2 codes not found in `tree`: X1, X2", fixed = TRUE)
  expect_equal(nodes, list(1L, 2L, integer(0)))
  expect_error(codes_to_nodes("N02, Q", tree, unknown = "error"), "1 code not found in `tree`: Q",
               fixed = TRUE)
})

test_that("combinations are resolved from names, codes and 0-based indices", {
  info <- tree_info(drug_tree)
  opioids <- which(drug_tree$name == "Opioids") - 1L
  benzo <- which(drug_tree$code == "N05BA") - 1L
  expect_equal(resolve_combinations(list(c("Opioids", "N05BA"), c(opioids, benzo)), info),
               list(c(opioids, benzo), c(opioids, benzo)))
  expect_equal(combination_labels(list(c(opioids, benzo)), info),
               "Opioids + Benzodiazepine derivatives")
  expect_error(resolve_combinations(list(1, "Nope"), info),
               "`combinations[[2]]` names classes that are not in the tree: Nope", fixed = TRUE)
  expect_error(resolve_combinations(list(c(0, 388)), info),
               "`combinations[[1]]` holds node indices outside the tree; indices are 0-based and must lie between 0 and 387.",
               fixed = TRUE)
  expect_error(resolve_combinations(list(integer(0)), info), "`combinations[[1]]` is empty", fixed = TRUE)
  expect_true(is_valid_combination(c(opioids, benzo), info))
  expect_false(is_valid_combination(c(opioids, opioids + 1L), info))
})

test_that("labels of node matrices are what pasting each combination gives", {
  # Names with the separators in them, an empty one, "NA", a non-ASCII one
  # and an NA (the last two leave the labels to paste()); nodes outside the
  # tree and NA print as indices.
  pasted <- function(nodes, info) {
    apply(nodes, 2, function(v) {
      if (!is.null(info$names) && all(!is.na(v) & v >= 0 & v < info$n)) {
        paste(info$names[v + 1L], collapse = " + ")
      } else paste(v, collapse = ", ")
    })
  }
  nodes <- matrix(c(0L, 1L, 2L, 3L, 3L, -1L, NA, 4L, 1L, 1L, 12L, 0L), nrow = 2)
  depth <- c(1, 2, 2, 1)
  for (name in list(NULL, c("a b", "x + y", "", "NA"), c("café", "b, c", NA, "d"))) {
    info <- tree_info(data.frame(depth = depth, name = if (is.null(name)) NA else name)[
      , c("depth", if (!is.null(name)) "name"), drop = FALSE])
    for (k in 1:3) {
      m <- matrix(nodes[seq_len(k * 4)], nrow = k)
      expect_identical(matrix_labels(m, info), pasted(m, info))
    }
  }
})

test_that("long label vectors are made as read and behave as plain strings", {
  # Beyond 65,536 columns the labels are deferred: every read, a change, a
  # sort and a save give what the plain vector gives.
  info <- tree_info(data.frame(depth = c(1, 2, 2, 1), name = c("a", "b", "c", "d")))
  set.seed(2)
  m <- matrix(sample(c(0:3, 7L, NA), 2 * 70000, replace = TRUE), nrow = 2)
  plain <- ifelse(!is.na(m[1, ]) & !is.na(m[2, ]) & m[1, ] < 4 & m[2, ] < 4,
                  paste(info$names[m[1, ] + 1L], info$names[m[2, ] + 1L], sep = " + "),
                  paste(m[1, ], m[2, ], sep = ", "))
  deferred <- matrix_labels(m, info)
  expect_identical(deferred[c(1, 69999, 70000)], plain[c(1, 69999, 70000)])
  expect_identical(sort(unique(deferred)), sort(unique(plain)))
  changed <- deferred
  changed[2] <- "x"
  expect_identical(changed[1:2], c(plain[1], "x"))
  expect_identical(deferred, plain)
  path <- tempfile(fileext = ".rds")
  saveRDS(deferred, path)
  expect_identical(readRDS(path), plain)
  expect_identical(matrix_labels(m[, 1:10], info), plain[1:10])
})

test_that("combination_takers lists exactly the rows that take each combination", {
  set.seed(4)
  combos <- list(c("N02A", "N05BA"), "C10AA", c("N", "C"), sample(drug_tree$code, 2), integer(0))
  takers <- combination_takers(combos, drug_patients, drug_tree, id_column = "patient_id")
  row_codes <- strsplit(drug_patients$codes, ",")
  for (k in seq_along(combos)) {
    classes <- if (is.character(combos[[k]])) combos[[k]] else character(0)
    expected <- which(vapply(row_codes, takes_by_codes, logical(1), class_codes = classes))
    expect_equal(takers$rows[[k]], expected)
    expect_equal(takers$patients[[k]], sort(unique(drug_patients$patient_id[expected])))
  }
  expect_equal(takers$n_rows[1], 131)
  expect_equal(takers$combination[1], "Opioids + Benzodiazepine derivatives")
  expect_null(combination_takers("N02A", drug_patients, drug_tree)$patients)
})

test_that("wrappers name the offending argument before any native code runs", {
  p <- drug_patients
  cases <- list(
    list(quote(mcmc_search(p, drug_tree, epochs = 0)), "`epochs` must be a single whole number"),
    list(quote(mcmc_search(p, drug_tree, epochs = 10, burn_in = 10)), "`burn_in` must be smaller than `epochs`."),
    list(quote(mcmc_search(p, drug_tree, temperature = -1)), "`temperature` must be a single finite number in (0, Inf]."),
    list(quote(mcmc_search(p, drug_tree, prob_type1 = 0)), "`prob_type1`"),
    list(quote(mcmc_search(p, drug_tree, cocktail_size = 400)), "`cocktail_size` (400) exceeds the number of tree nodes (388)."),
    list(quote(mcmc_search(p, drug_tree, max_score = 3e8)), "`max_score`"),
    list(quote(mcmc_search(p, drug_tree, seed = 1.5)), "`seed` must be NULL or a single whole number"),
    list(quote(mcmc_search(p, drug_tree, score_type = "Hypergeometric")), "`score_type` must be one of"),
    list(quote(mcmc_search(p, drug_tree, score_type = "wilcoxon", outcome_column = "qt_change")),
         "`id_column` is required for score_type \"wilcoxon\""),
    list(quote(mcmc_search(p, drug_tree, outcome_column = "risk")),
         "`outcome_column` names a column that `patients` does not have: \"risk\"."),
    list(quote(mcmc_search(p[0, ], drug_tree)), "`patients` has no rows."),
    list(quote(mcmc_search(p, drug_tree[1:100, ])), "`patients$nodes` holds node indices outside the tree (0 to 99)"),
    list(quote(ga_search(p, drug_tree, population_size = 1)), "`population_size`"),
    list(quote(ga_search(p, drug_tree, elite_count = 100)), "`elite_count` must be smaller than `population_size`."),
    list(quote(ga_search(p, drug_tree, tournament_size = 101)), "`tournament_size` must not exceed `population_size`."),
    list(quote(ga_search(p, drug_tree, mutation_rate = 2)), "`mutation_rate`"),
    list(quote(ga_search(p, drug_tree, seed_population = list(1, 2, 3), population_size = 2, elite_count = 1, tournament_size = 1)),
         "`seed_population` has 3 combinations, more than `population_size` (2)."),
    list(quote(pwp_mcmc_search(recurrent_events, drug_tree, list(time = 1))), "`context` lacks the elements"),
    list(quote(pwp_mcmc_search(recurrent_events, drug_tree, recurrent_context, id_column = NULL)),
         "`id_column` is required for the PWP score."),
    list(quote(score_combinations("N02A", p, drug_tree, score_type = "wilcoxon")),
         "`score_type` must be one of \"hypergeometric\", \"relative_risk\" for a 0/1 outcome."),
    list(quote(score_combinations("N02A", p, drug_tree, outcome_column = "qt_change")),
         "`id_column` is required to score a continuous outcome."),
    list(quote(taker_flags(list(1, 2), p, drug_tree)), "`combination` must be one combination")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
})
