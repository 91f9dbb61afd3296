# The combination screen against brute force from the definitions, and the
# searches it starts.

# Every extension of each base by one node, from the definitions: takers are
# the rows taking base + {c}; nested and repeated combinations are left out.
screen_oracle <- function(bases, rows, upper, target, min_takers) {
  n <- length(upper)
  nested <- function(a, c) (a <= c && c <= upper[a + 1]) || (c <= a && a <= upper[c + 1])
  seen <- character(0)
  out <- list()
  for (i in seq_along(bases)) {
    b <- bases[[i]]
    for (c in setdiff(seq_len(n) - 1L, b)) {
      if (any(vapply(b, nested, TRUE, c = c))) next
      comb <- sort(c(b, c))
      key <- paste(comb, collapse = ",")
      if (key %in% seen) next
      takes <- oracle_takes(rows, comb, upper)
      if (sum(takes) < max(min_takers, 1)) next
      seen <- c(seen, key)
      out[[length(out) + 1]] <- data.frame(key = key, takers = sum(takes),
                                           events = sum(target[takes] != 0),
                                           score = oracle_hypergeometric(takes, target))
    }
  }
  do.call(rbind, out)
}

screen_keys <- function(bases, got) {
  vapply(seq_len(nrow(got)), function(i) {
    paste(sort(c(bases[[got$base[i]]], got$node[i])), collapse = ",")
  }, "")
}

test_that("the screen counts and scores every extension as the definitions do", {
  set.seed(21)
  depths <- c(1L, 2L, 3L, 3L, 2L, 1L, 2L, 2L, 3L, 1L, 2L, 1L)
  upper <- oracle_upper_bounds(depths)
  n_rows <- 250
  rows <- lapply(seq_len(n_rows), function(i) sample.int(length(depths), sample(0:4, 1)) - 1L)
  df <- data.frame(target = rbinom(n_rows, 1, 0.3))
  df$nodes <- rows
  tree <- data.frame(depth = depths)
  # The empty base gives the single nodes; singles give pairs (each once,
  # from its first base); a base repeated, a pair and a triple.
  cases <- list(
    list(bases = list(integer(0)), floor = 0),
    list(bases = as.list(0:11), floor = 3),
    list(bases = list(c(2L, 7L), c(2L, 7L), c(1L, 6L), c(3L, 8L, 10L), 5L), floor = 1)
  )
  for (case in cases) {
    oracle <- screen_oracle(case$bases, rows, upper, df$target, case$floor)
    for (threads in c(1L, 2L)) {
      got <- combination_screen_counts(case$bases, df, "nodes", "target", NULL, tree, "depth",
                                       NULL, NULL, "hypergeometric", case$floor, threads)
      expect_identical(screen_keys(case$bases, got), oracle$key)
      expect_equal(got$takers, oracle$takers)
      expect_equal(got$events, oracle$events)
      expect_equal(got$score, oracle$score)
    }
  }
  # Relative risk from the same counts as the scoring of given combinations.
  got <- combination_screen_counts(list(0L, 5L), df, "nodes", "target", NULL, tree, "depth",
                                   NULL, NULL, "relative_risk", 2)
  combos <- lapply(seq_len(nrow(got)), function(i) c(c(0L, 5L)[got$base[i]], got$node[i]) + 1L)
  expect_equal(got$score, compute_score(combos, df, "nodes", "target", tree, "depth", NULL,
                                        NULL, NULL, "relative_risk")$scores)
})

test_that("the screen scores continuous outcomes from each extension's takers", {
  ext <- combination_screen_counts(list(integer(0), 3L), drug_patients, "nodes", "qt_change",
                                   "patient_id", drug_tree, "depth", NULL, "name", "wilcoxon", 5)
  combos <- lapply(seq_len(nrow(ext)), function(i) c(list(integer(0), 3L)[[ext$base[i]]],
                                                     ext$node[i]) + 1L)
  scored <- compute_score(combos, drug_patients, "nodes", "qt_change", drug_tree, "depth",
                          "patient_id", NULL, "name", "wilcoxon")
  expect_equal(ext$score, scored$scores)
  expect_equal(ext$counted_takers, scored[["number of takers"]])
})

test_that("bad screen inputs are refused with clear errors", {
  tree <- data.frame(depth = c(1L, 2L, 1L))
  df <- data.frame(target = c(1L, 0L, 1L))
  df$nodes <- list(c(1L, 2L), 2L, 0L)
  screen <- function(bases = list(0L), score = "hypergeometric", floor = 1, threads = NULL,
                     target = "target") {
    combination_screen_counts(bases, df, "nodes", target, NULL, tree, "depth", NULL, NULL,
                              score, floor, threads)
  }
  df$y <- c(0.5, 1.5, 2)
  cases <- list(
    list(quote(screen(list(3L))), "bases[[1]] holds 3, which is not a node of the tree"),
    list(quote(screen(list(0L, c(2L, 2L)))), "bases[[2]] repeats a node"),
    list(quote(screen(list(NA_integer_))), "bases[[1]] holds NA, which is not a node of the tree"),
    list(quote(screen(floor = -1)), "min_takers must be a whole number"),
    list(quote(screen(floor = 1.5)), "min_takers must be a whole number"),
    list(quote(screen(threads = -2L)), "threads must be NULL, 0 or a positive count"),
    list(quote(screen(score = "wilcoxon")), "needs a continuous outcome"),
    list(quote(screen(score = "pwp_rao")), "does not serve the score type"),
    list(quote(screen(target = "y")), "needs a 0/1 outcome"),
    list(quote(screen(score = "loud")), "Unknown score type")
  )
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
  expect_error(screen_combinations(drug_patients, drug_tree, beam = 0), "`beam`")
  expect_error(screen_combinations(drug_patients, drug_tree, cocktail_size = 1e6),
               "exceeds the number of tree nodes")
})

test_that("the screen's pairs are the exact best pairs and its triples grow from them", {
  pairs <- screen_combinations(drug_patients, drug_tree, cocktail_size = 2, n = 5)
  expect_identical(attr(pairs, "method"), "exact")
  # Brute force: every non-nested pair any row takes, scored one by one.
  info <- getFromNamespace("tree_info", "mirvane")(drug_tree)
  observed <- getFromNamespace("observed_pairs", "mirvane")(drug_patients$nodes, info)
  observed <- observed[observed[, 2] > info$upper[observed[, 1] + 1L], , drop = FALSE]
  all <- score_combinations(lapply(seq_len(nrow(observed)), function(i) observed[i, ]),
                            drug_patients, drug_tree)
  all <- all[all$enough_takers, ]
  all <- all[order(-all$score), ]
  expect_equal(pairs$score, utils::head(all$score, 5))
  expect_identical(attr(pairs, "candidates"), nrow(all))
  triples <- screen_combinations(drug_patients, drug_tree, cocktail_size = 3, n = 3, beam = 20)
  expect_identical(attr(triples, "method"), "screen")
  expect_true(all(lengths(triples$nodes) == 3))
  expect_true(all(triples$takers >= 5))
  # Each triple holds one of the 20 best pairs, and its score is the one
  # score_combinations() gives it.
  best20 <- screen_combinations(drug_patients, drug_tree, n = 20)$nodes
  expect_true(all(vapply(triples$nodes, function(t) {
    any(vapply(best20, function(p) all(p %in% t), TRUE))
  }, TRUE)))
  expect_equal(triples$score, score_combinations(unclass(triples$nodes), drug_patients,
                                                 drug_tree)$score)
  singles <- screen_combinations(drug_patients, drug_tree, cocktail_size = 1, n = 2)
  expect_equal(singles$score, sort(score_combinations(as.list(seq_len(nrow(drug_tree)) - 1L),
                                                      drug_patients, drug_tree,
                                                      min_takers = 5)$score,
                                   decreasing = TRUE)[1:2])
})

test_that("on the CAERS reports the screen and the default searches find the exact best pair", {
  need_data_package("openEBGM")
  caers <- get(utils::data("caers", package = "openEBGM", envir = environment()))
  products <- sort(unique(caers$var1))
  ids <- unique(caers$id)
  nodes <- unname(lapply(split(match(caers$var1, products) - 1L, factor(caers$id, levels = ids)),
                         function(v) sort(unique(v))))
  df <- data.frame(outcome = as.integer(ids %in% caers$id[caers$var2 == "HOSPITALISATION"]))
  df$nodes <- nodes
  tree <- data.frame(depth = rep(1L, length(products)), name = products)
  # Brute force on the flat tree: every pair within a report, and phyper.
  pairs_of <- function(v) if (length(v) > 1) apply(utils::combn(v, 2), 2, paste, collapse = ",")
  keys <- lapply(nodes, pairs_of)
  takers <- table(unlist(keys))
  events <- table(factor(unlist(keys[df$outcome == 1]), levels = names(takers)))
  score <- -stats::phyper(as.numeric(events) - 1, sum(df$outcome), sum(df$outcome == 0),
                          as.numeric(takers), lower.tail = FALSE, log.p = TRUE)
  enough <- as.numeric(takers) >= 5
  best <- names(takers)[enough][which.max(score[enough])]
  best_score <- max(score[enough])
  screened <- screen_combinations(df, tree, n = 1)
  expect_identical(attr(screened, "candidates"), sum(enough))
  expect_identical(paste(screened$nodes[[1]], collapse = ","), best)
  expect_equal(screened$score, best_score)
  fit <- mcmc_search(df, tree, seed = 1)
  expect_identical(paste(summary(fit, n = 1)$nodes[[1]], collapse = ","), best)
  ga <- ga_search(df, tree, seed = 1, epochs = 100)
  expect_gte(summary(ga, n = 1)$score, best_score - 1e-9)
})

# A Groceries-like fixture: baskets of items under categories and
# departments, popular items much more common; baskets holding both a bakery
# item and a dairy item are more often returned.
grocery_fixture <- function(seed, n = 1500) {
  set.seed(seed)
  depts <- c("bakery", "dairy", "produce", "drinks")
  codes <- character(0)
  for (d in seq_along(depts)) {
    codes <- c(codes, depts[d])
    for (c in 1:3) {
      codes <- c(codes, sprintf("%s/c%d", depts[d], c))
      codes <- c(codes, sprintf("%s/c%d/i%d", depts[d], c, 1:4))
    }
  }
  tree <- data.frame(depth = lengths(strsplit(codes, "/")), name = codes, code = codes)
  items <- which(tree$depth == 3) - 1L
  weight <- 1 / seq_along(items)
  nodes <- lapply(seq_len(n), function(i) sort(unique(sample(items, 1 + rpois(1, 2),
                                                              prob = weight))))
  has <- function(v, prefix) any(startsWith(codes[v + 1], prefix))
  risky <- vapply(nodes, function(v) has(v, "bakery/c2/") && has(v, "dairy/c3/"), TRUE)
  df <- data.frame(outcome = rbinom(n, 1, ifelse(risky, 0.4, 0.1)))
  df$nodes <- nodes
  list(df = df, tree = tree)
}

test_that("on a Groceries-like table the default searches' best is the exact best pair", {
  for (seed in 1:2) {
    g <- grocery_fixture(seed)
    info <- getFromNamespace("tree_info", "mirvane")(g$tree)
    observed <- getFromNamespace("observed_pairs", "mirvane")(g$df$nodes, info)
    observed <- observed[observed[, 2] > info$upper[observed[, 1] + 1L], , drop = FALSE]
    all <- score_combinations(lapply(seq_len(nrow(observed)), function(i) observed[i, ]),
                              g$df, g$tree)
    exact <- max(all$score[all$enough_takers])
    fit <- mcmc_search(g$df, g$tree, seed = seed)
    expect_equal(summary(fit, n = 1)$score, exact)
    ga <- ga_search(g$df, g$tree, seed = seed, epochs = 100)
    expect_gte(summary(ga, n = 1)$score, exact - 1e-9)
    expect_match(paste(capture.output(print(ga)), collapse = "\n"),
                 "started from the combination screen: [0-9]+ triples, [0-9]+ pairs")
  }
})

test_that("chains and runs screen once and say so; the pooled result carries the warnings", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  fit <- mcmc_search(drug_patients, drug_tree, epochs = 300, chains = 2, seed = 1)
  exact <- attr(fit, "exact_pairs", exact = TRUE)
  expect_equal(exact$score, screen_combinations(drug_patients, drug_tree, n = 500)$score)
  expect_null(attr(fit$chains[[1]], "exact_pairs", exact = TRUE))
  expect_false(is.null(attr(fit, "exact_reference", exact = TRUE)))
  expect_identical(summary(fit, n = 1)$combination, exact$combination[1])
  ga <- ga_search(drug_patients, drug_tree, population_size = 20, epochs = 5, elite_count = 2,
                  runs = 2, seed = 1)
  # Half the population of 20: 4 triples, 4 pairs, then single classes.
  expect_identical(attr(ga, "screen", exact = TRUE)$seeds, c(2L, 4L, 4L))
  # The pooled results record the user's calls, which reruns such as
  # signal_test() repeat, not the replicates' inner settings.
  expect_true(attr(fit, "mirvane")$search$args$exact_pairs)
  expect_identical(attr(ga, "mirvane")$search$args[c("screen", "seed_population")],
                   list(screen = TRUE, seed_population = NULL))
  expect_match(paste(capture.output(print(ga)), collapse = "\n"),
               "started from the combination screen: 4 triples, 4 pairs, 2 single classes",
               fixed = TRUE)
})

test_that("the sampler's chains start on the screen's best combinations and say so", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  best <- screen_combinations(drug_patients, drug_tree, cocktail_size = 3, n = 3)
  # The best triple scores below one of its classes alone, and the result says so.
  fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 3, epochs = 300, seed = 1)
  expect_match(attr(fit, "notes", exact = TRUE), "scores below its class", fixed = TRUE)
  expect_identical(fit$sampler$initial_state, best$nodes[[1]])
  expect_match(paste(capture.output(print(fit)), collapse = "\n"),
               sprintf("started from the combination screen's best combination of 3 classes (score %s)",
                       format(signif(best$score[1], 4))), fixed = TRUE)
  # The screen's triples stand beside the chain's states in the summary.
  expect_gte(summary(fit, n = 1)$score, best$score[1])
  # Chain k starts on the k-th best; the result records the user's "screen".
  chained <- suppressWarnings(mcmc_search(drug_patients, drug_tree, cocktail_size = 3,
                                          epochs = 100, seed = 1, chains = 3))
  expect_identical(lapply(chained$chains, function(ch) ch$sampler$initial_state),
                   unclass(best$nodes))
  expect_identical(attr(chained, "mirvane")$search$args$start, "screen")
  expect_match(paste(capture.output(print(chained)), collapse = "\n"),
               "the 3 chains started from the combination screen's best combinations", fixed = TRUE)
})

test_that("the default sampler of triples finds a planted triple, up to its classes' ancestors", {
  code <- function(x) match(x, drug_tree$code) - 1L
  triple <- code(c("C10AA01", "B01AC06", "M01AE01"))
  upper <- getFromNamespace("tree_info", "mirvane")(drug_tree)$upper
  related <- function(a, b) (a <= b && b <= upper[a + 1]) || (b <= a && a <= upper[b + 1])
  for (seed in 6:7) {
    df <- planted_drug_table(triple, seed)
    best <- summary(mcmc_search(df, drug_tree, cocktail_size = 3, epochs = 2000, seed = 1),
                    n = 1)
    # Classes above the planted substances gather the same takers and a few
    # more, and may score higher: each class of the best is one of the
    # planted substances or one of their ancestors.
    expect_gte(best$score, score_combinations(list(triple), df, drug_tree)$score)
    expect_true(all(vapply(best$nodes[[1]], function(a) any(vapply(triple, related, TRUE, a = a)),
                           TRUE)))
    expect_length(best$nodes[[1]], 3)
  }
})

test_that("the GA reports combinations of the size asked for, with the screen's best of it", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  exact <- screen_combinations(drug_patients, drug_tree, n = 1)
  triples <- screen_combinations(drug_patients, drug_tree, cocktail_size = 3, n = 1)
  for (size in 2:3) {
    for (runs in 1:2) {
      ga <- suppressWarnings(ga_search(drug_patients, drug_tree, population_size = 20, epochs = 5,
                                       elite_count = 2, seed = 1, runs = runs,
                                       cocktail_size = size))
      top <- summary(ga, n = 5, specific = FALSE)
      expect_true(all(lengths(top$nodes) == size))
      expect_gte(top$score[1], (if (size == 2) exact else triples)$score - 1e-9)
      expect_output(print(ga), sprintf("reporting combinations of %d classes", size))
    }
  }
  pwp <- pwp_ga_search(recurrent_events, drug_tree, recurrent_context, population_size = 10,
                       elite_count = 2, epochs = 5, seed = 2, cocktail_size = 1)
  expect_true(all(lengths(summary(pwp)$nodes) == 1))
  expect_error(ga_search(drug_patients, drug_tree, cocktail_size = 0), "cocktail_size")
  expect_error(ga_search(drug_patients, drug_tree, cocktail_size = 1e6),
               "exceeds the number of tree nodes")
})
