# Data as analysts have it: hierarchies with repeated labels, long tables,
# string ids, lookups that never guess, defaults that fit the data, and the
# one-table PWP form.

# A Groceries-like three-level hierarchy: "sausage" is a level-2 category and
# an item, "perfumery" a level-1 and a level-2 label.
grocery_levels <- data.frame(
  level1 = c("meat and sausage", "meat and sausage", "meat and sausage", "perfumery", "drinks"),
  level2 = c("sausage", "sausage", "beef", "perfumery", "soda"),
  item = c("sausage", "frankfurter", "beef", "perfume", "cola"))

test_that("tree_from_levels identifies classes by path and keeps labels as names", {
  tree <- tree_from_levels(grocery_levels, c("level1", "level2", "item"))
  expect_equal(tree$code, c("meat and sausage", "meat and sausage/sausage",
                            "meat and sausage/sausage/sausage",
                            "meat and sausage/sausage/frankfurter", "meat and sausage/beef",
                            "meat and sausage/beef/beef", "perfumery", "perfumery/perfumery",
                            "perfumery/perfumery/perfume", "drinks", "drinks/soda",
                            "drinks/soda/cola"))
  expect_equal(tree$depth, c(1, 2, 3, 3, 2, 3, 1, 2, 3, 1, 2, 3))
  expect_equal(tree$name[c(2, 3, 8)], c("sausage", "sausage", "perfumery"))
  expect_equal(tree$parent[3], "meat and sausage/sausage")
  # The same hierarchy as a parent table with levels.
  by_parents <- tree_from_parents(
    child = c("meat and sausage", "sausage", "sausage", "frankfurter", "beef", "beef",
              "perfumery", "perfumery", "perfume", "drinks", "soda", "cola"),
    parent = c(NA, "meat and sausage", "sausage", "sausage", "meat and sausage", "beef",
               NA, "perfumery", "perfumery", NA, "drinks", "soda"),
    level = c(1, 2, 3, 3, 2, 3, 1, 2, 3, 1, 2, 3))
  expect_equal(by_parents, tree)
  # Ragged rows stop early; a gap above a present level is refused.
  ragged <- data.frame(a = c("x", "x", "y"), b = c("p", NA, ""), c = c("q", NA, NA))
  expect_equal(tree_from_levels(ragged, c("a", "b", "c"))$code, c("x", "x/p", "x/p/q", "y"))
  expect_error(tree_from_levels(data.frame(a = c("x", NA), b = c("p", "q")), c("a", "b")),
               "rows 2 have a missing level above a present one", fixed = TRUE)
  expect_error(tree_from_parents(c("a", "b", "b"), c(NA, "a", "a"), level = c(1, 2, 2)),
               "repeats labels within a level: b (level 2)", fixed = TRUE)
  expect_error(tree_from_parents(c("a", "b"), c(NA, "z"), level = c(1, 2)),
               "missing from the level above: z (level 1)", fixed = TRUE)
})

test_that("string lookups take codes, then unique names, and never pick among candidates", {
  tree <- tree_from_levels(grocery_levels, c("level1", "level2", "item"))
  baskets <- data.frame(outcome = c(1, 0, 0, 1))
  baskets$nodes <- codes_to_nodes(list("meat and sausage/sausage/sausage",
                                       "meat and sausage/sausage/frankfurter",
                                       "meat and sausage/beef/beef",
                                       c("meat and sausage/sausage/sausage", "drinks/soda/cola")),
                                  tree)
  takers <- combination_takers(list("meat and sausage/sausage", "meat and sausage/sausage/sausage",
                                    c("frankfurter"), c(" Cola ", "MEAT AND SAUSAGE")),
                               baskets, tree)
  expect_equal(takers$n_rows, c(3, 2, 1, 1))
  cases <- list(
    list("sausage", "\"sausage\" (candidates: sausage [code \"meat and sausage/sausage\", node 1]; sausage [code \"meat and sausage/sausage/sausage\", node 2])"),
    list("frankfurtr", "names classes that are not in the tree: frankfurtr (did you mean \"frankfurter\"?)"),
    list("cheese", "names classes that are not in the tree: cheese"))
  for (case in cases) {
    expect_error(combination_takers(list(case[[1]]), baskets, tree), case[[2]], fixed = TRUE)
  }
  # A code that is also another class's label: the code, with a warning
  # naming the other candidate.
  expect_warning(top <- combination_takers(list("perfumery"), baskets, tree),
                 "\"perfumery\" (candidates: perfumery [code \"perfumery\", node 6]; perfumery [code \"perfumery/perfumery\", node 7])",
                 fixed = TRUE)
  expect_equal(top$nodes[[1]], 6L)
  clash <- data.frame(depth = c(1, 1), name = c("B", "other"), code = c("A", "B"))
  expect_warning(expect_equal(resolve_combinations(list("B"), tree_info(clash)), list(1L)),
                 "B [code \"A\", node 0]; other [code \"B\", node 1]", fixed = TRUE)
  # codes_to_nodes looks up one column only: names by request.
  expect_equal(codes_to_nodes(list("frankfurter"), tree, by = "name"), list(3L))
  expect_error(codes_to_nodes(list("sausage"), tree, by = "name"), "name several classes")
})

test_that("codes_to_nodes splits at commas and semicolons, ignores case and spaces", {
  tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B"))
  cases <- list(
    list(c("N02A, n05b", " N05 ;N02", NA, ""), list(c(2L, 4L), c(3L, 1L), integer(0), integer(0))),
    list(factor(c("N02A;N05B", "N05")), list(c(2L, 4L), 3L)),
    list(list(factor(c("n02a", "N05")), c(" N05B ", NA)), list(c(2L, 3L), 4L)))
  for (case in cases) expect_equal(codes_to_nodes(case[[1]], tree), case[[2]])
  expect_equal(codes_to_nodes(c("ZINC, VITAMIN C"), tree_from_codes(c("ZINC, VITAMIN C", "N02A")),
                              sep = NULL), list(1L))
  expect_warning(expect_equal(codes_to_nodes("N02A;N0X", tree), list(2L)),
                 "1 code not found in `tree`: N0X (did you mean \"N02\" or \"N05\"?)", fixed = TRUE)
})

test_that("tree_from_codes adds the missing ATC levels and warns about flat trees", {
  tree <- tree_from_codes(c("N05BA01", "N02BE01", "N02AA01"), c("diazepam", "paracetamol", "morphine"))
  expect_equal(tree$code, c("N", "N02", "N02A", "N02AA", "N02AA01", "N02B", "N02BE", "N02BE01",
                            "N05", "N05B", "N05BA", "N05BA01"))
  expect_equal(tree$depth, c(1, 2, 3, 4, 5, 3, 4, 5, 2, 3, 4, 5))
  expect_equal(tree$name[c(1, 5)], c("N", "morphine"))
  # Codes with their anatomical group present keep the skipped levels.
  expect_equal(tree_from_codes(c("N", "N02AA"))$depth, c(1, 2))
  expect_equal(tree_from_codes(c("N", "N02AA"), scheme = "atc")$code, c("N", "N02", "N02A", "N02AA"))
  expect_warning(flat <- tree_from_codes(c("N05BA01", "N02BE01"), scheme = "none"), "flat tree")
  expect_equal(flat$depth, c(1, 1))
  expect_error(tree_from_codes(c("N05", "aspirin"), scheme = "atc"), "not all ATC codes: aspirin")
  expect_warning(tree_from_codes(c("X1234", "X1299", "Y0001")), "flat tree")
  expect_no_warning(tree_from_codes(c("EYE VITAMINS", "ECHINACEA", "ZINC")))
})

test_that("patients_from_long gathers codes per row id without splitting names", {
  long <- data.frame(report = factor(c("r2", "r1", "r2", "r2", "r3")),
                     product = c("VITAMIN C, ZINC", "ZINC", "ZINC ", "VITAMIN C, ZINC", NA),
                     outcome = c(1, 0, 1, 1, 0), patient = c("p1", "p2", "p1", "p1", "p1"))
  out <- patients_from_long(long, row = "report", code = "product", outcome_column = "outcome",
                            id_column = "patient")
  tree <- attr(out, "tree")
  # Codes are taken as they are: "ZINC " is a product of its own.
  expect_equal(sort(tree$code), c("VITAMIN C, ZINC", "ZINC", "ZINC "))
  expect_equal(as.character(out$report), c("r2", "r1", "r3"))
  expect_equal(lapply(out$nodes, function(n) tree$code[n + 1]),
               list(c("VITAMIN C, ZINC", "ZINC "), "ZINC", character(0)))
  expect_equal(out$outcome, c(1, 0, 0))
  expect_equal(out$patient, c("p1", "p2", "p1"))
  # Asked for, the separator splits; the given tree is used.
  split <- patients_from_long(long, "report", "product", tree = tree_from_codes(c("VITAMIN C", "ZINC")),
                              sep = ",")
  expect_equal(lengths(split$nodes), c(2, 1, 0))
  long$outcome[3] <- 0
  expect_error(patients_from_long(long, "report", "product", outcome_column = "outcome"),
               "`data$outcome` varies within row ids: r2", fixed = TRUE)
})

test_that("caers reports become one row each with their products whole", {
  need_data_package("openEBGM")
  utils::data("caers", package = "openEBGM", envir = environment())
  caers$nausea <- ave(caers$var2 == "NAUSEA", caers$id, FUN = any)
  expect_no_warning(out <- patients_from_long(caers, row = "id", code = "var1", outcome_column = "nausea"))
  tree <- attr(out, "tree")
  expect_equal(nrow(out), length(unique(caers$id)))
  expect_equal(lengths(out$nodes), unname(vapply(split(caers$var1, caers$id),
                                                 function(p) length(unique(p)),
                                                 integer(1))[as.character(out$id)]))
  comma <- grep(",", tree$code, value = TRUE)
  expect_gt(length(comma), 0)
  with_comma <- which(caers$var1 == comma[1])[1]
  row <- match(caers$id[with_comma], out$id)
  expect_true(comma[1] %in% tree$code[out$nodes[[row]] + 1])
  expect_equal(sum(out$nausea), sum(tapply(caers$var2 == "NAUSEA", caers$id, any)))
})

test_that("lookups take an exact code first: caers' \"MAGNESIUM \" stays apart from \"MAGNESIUM\"", {
  skip_if_not_installed("openEBGM")
  utils::data("caers", package = "openEBGM", envir = environment())
  products <- unique(caers$var1)
  expect_true(all(c("MAGNESIUM", "MAGNESIUM ", "ZINC", "ZINC ") %in% products))
  tree <- tree_from_codes(products, nesting = "flat")
  nodes <- codes_to_nodes(caers$var1, tree, unknown = "error", sep = NULL)
  expect_identical(tree$code[unlist(nodes) + 1L], caers$var1)
  caers$nausea <- ave(caers$var2 == "NAUSEA", caers$id, FUN = any)
  out <- patients_from_long(caers, row = "id", code = "var1", tree = tree, outcome_column = "nausea")
  reports <- function(product) length(unique(caers$id[caers$var1 == product]))
  takers <- combination_takers(list("MAGNESIUM", "MAGNESIUM ", "ZINC "), out, tree)
  expect_equal(takers$n_rows, c(reports("MAGNESIUM"), reports("MAGNESIUM "), reports("ZINC ")))
  expect_equal(tree$code[unlist(takers$nodes) + 1L], c("MAGNESIUM", "MAGNESIUM ", "ZINC "))
  # Without an exact match, spaces then case are ignored, when that names one class.
  expect_equal(codes_to_nodes(list(" eye vitamins"), tree),
               list(match("EYE VITAMINS", tree$code) - 1L))
  expect_error(codes_to_nodes(list("magnesium"), tree),
               "\"magnesium\" (candidates: MAGNESIUM [code \"MAGNESIUM\", node", fixed = TRUE)
  expect_error(codes_to_nodes(list("magnesium"), tree), "MAGNESIUM  [code \"MAGNESIUM \"",
               fixed = TRUE)
  # Spaces next to a separator go with it, those ending the string stay; two
  # spellings of one class count once.
  small <- tree_from_codes(c("ZINC", "ZINC ", "N02A", "N05"), nesting = "flat")
  expect_equal(codes_to_nodes(c("N02A , ZINC ", "N05; n05", "ZINC,ZINC"), small),
               list(c(2L, 1L), 3L, 0L))
  expect_equal(codes_to_nodes("ZINC ", small, sep = NULL), list(1L))
})

test_that("a code that is also a name warns only when both match equally closely", {
  clash <- data.frame(depth = c(1, 1, 1), name = c("B", "other", "third"),
                      code = c("A", "B ", "b"))
  info <- tree_info(clash)
  # The exact name beats codes that match only without spaces or case.
  expect_no_warning(expect_equal(resolve_combinations(list("B"), info), list(0L)))
  expect_no_warning(expect_equal(resolve_combinations(list("B "), info), list(1L)))
  expect_no_warning(expect_equal(resolve_combinations(list("b"), info), list(2L)))
  # At the same tier the code wins, with the name's class listed.
  clash$code[3] <- "B"
  expect_warning(expect_equal(resolve_combinations(list("B"), tree_info(clash)), list(2L)),
                 "B [code \"A\", node 0]; third [code \"B\", node 2]", fixed = TRUE)
})

test_that("tree_from_codes nests codes with spaces, and by word or not at all on request", {
  tree <- tree_from_codes(c("N ", "N02 ", "N02A "))
  expect_equal(tree$depth, c(1, 2, 3))
  expect_equal(tree$code, c("N ", "N02 ", "N02A "))
  expect_equal(tree$parent, c(NA, "N ", "N02 "))
  expect_equal(codes_to_nodes(list("N02A", "N02 "), tree), list(2L, 1L))
  # Codes differing only in spaces are siblings; longer codes go under the one without.
  spaced <- tree_from_codes(c("ZINC CITRATE", "ZINC ", "ZINC"))
  expect_equal(spaced$code, c("ZINC ", "ZINC", "ZINC CITRATE"))
  expect_equal(spaced$parent, c(NA, NA, "ZINC"))
  expect_warning(tree_from_codes(c("X1234 ", "X1299", "Y0001")), "flat tree")
  # Product names: the word rule keeps "FIBERMEND" out of "FIBER", in pre-order.
  fiber <- c("FIBERMEND", "FIBER_X", "FIBER", "FIBER GUMMIES", "FIBER-X LITE")
  by_prefix <- tree_from_codes(fiber)
  expect_equal(by_prefix$parent[by_prefix$code == "FIBERMEND"], "FIBER")
  by_word <- tree_from_codes(fiber, nesting = "word")
  expect_equal(by_word$code, c("FIBER", "FIBER GUMMIES", "FIBER-X LITE", "FIBER_X", "FIBERMEND"))
  expect_equal(by_word$depth, c(1, 2, 2, 2, 1))
  expect_equal(by_word$parent, c(NA, "FIBER", "FIBER", "FIBER", NA))
  expect_equal(tree_from_codes(c("N02A", "N02", "N"), nesting = "word")$depth, c(1, 1, 1))
  expect_equal(tree_from_codes(fiber, nesting = "flat")$depth, rep(1, 5))
  expect_error(tree_from_codes("N02", scheme = "atc", nesting = "word"), "nesting = \"prefix\"")
  expect_error(tree_from_codes(c("N", " ")), "`codes` must not contain blank codes.", fixed = TRUE)
  skip_if_not_installed("openEBGM")
  utils::data("caers", package = "openEBGM", envir = environment())
  out <- patients_from_long(caers, row = "id", code = "var1", nesting = "word")
  tree <- attr(out, "tree")
  # Every father is a word-boundary prefix of its child; the depths are pre-order.
  child <- !is.na(tree$parent)
  rest <- substring(trimws(tree$code[child]), nchar(trimws(tree$parent[child])) + 1L)
  expect_true(all(startsWith(trimws(tree$code[child]), trimws(tree$parent[child]))))
  expect_true(all(grepl("^[^[:alnum:]]", rest) | grepl("[^[:alnum:]]$", trimws(tree$parent[child]))))
  expect_equal(tree$depth[child], tree$depth[match(tree$parent[child], tree$code)] + 1)
  expect_equal(tree$depth[tree$code == "FIBERMEND"], 1)
  expect_silent(tree_info(tree))
})

test_that("a missing outcome or id in a long table is named, and pair tests take na_action", {
  long <- data.frame(report = c("a1", "a1", "a2", "a3", "a3"),
                     code = c("N02A", "N05B", "N02A", "N05B", "C10"),
                     y = c(1, NA, 0, NA, NA), patient = c("p1", "p1", NA, "p3", "p3"))
  tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B", "C", "C10"))
  expect_error(patients_from_long(long, "report", "code", tree, outcome_column = "y"),
               "`data$y` is missing (NA) in some rows of row ids that have a value in others: a1. Each row id takes one outcome",
               fixed = TRUE)
  long$y[2] <- 1
  expect_error(patients_from_long(long, "report", "code", tree, outcome_column = "y", id_column = "patient"),
               NA)
  long$patient[1] <- NA
  expect_error(patients_from_long(long, "report", "code", tree, outcome_column = "y", id_column = "patient"),
               "`data$patient` is missing (NA) in some rows of row ids that have a value in others: a1. Each row id takes one patient id",
               fixed = TRUE)
  # A row id whose outcome is missing throughout keeps NA, for na_action to handle.
  p <- drug_patients
  p$outcome[c(3, 50, 51)] <- NA
  expect_error(pair_score_distribution(p, drug_tree), "has 3 missing values (NA; first at row 3)",
               fixed = TRUE)
  expect_warning(omitted <- pair_score_distribution(p, drug_tree, na_action = "omit",
                                                    permutations = 9, seed = 2),
                 "Dropped 3 rows")
  kept <- pair_score_distribution(drug_patients[-c(3, 50, 51), ], drug_tree, permutations = 9,
                                  seed = 2)
  expect_identical(omitted$significance, kept$significance)
  expect_identical(omitted$score_distribution, kept$score_distribution)
})

test_that("patients_from_long remembers its outcomes, carries columns and takes an event level", {
  # The example patients as a long table: one row per (admission, code), a
  # "yes"/"no" outcome under its own name, a second outcome and a covariate.
  p <- drug_patients
  p$admission <- seq_len(nrow(p))
  p$qt_flag <- as.integer(p$qt_change > 20)
  p$age <- 40 + p$patient_id %% 30
  long <- p[rep(p$admission, lengths(p$nodes)), c("admission", "patient_id", "outcome",
                                                   "qt_flag", "age")]
  long$code <- drug_tree$code[unlist(p$nodes) + 1L]
  long$adr <- ifelse(long$outcome == 1, "yes", "no")
  expect_error(patients_from_long(long, "admission", "code", drug_tree, outcome_column = "adr"), NA)
  text <- patients_from_long(long, "admission", "code", drug_tree, outcome_column = "adr")
  expect_error(mcmc_search(text, drug_tree, epochs = 10),
               "`patients$adr` holds strings (\"no\", \"yes\"), but must be a numeric or logical outcome. Give the level that counts as an event: patients_from_long(..., event = \"yes\"), or convert the column with patients$adr <- as.integer(patients$adr == \"yes\").",
               fixed = TRUE)
  out <- patients_from_long(long, "admission", "code", drug_tree, outcome_column = c("adr", "qt_flag"),
                            id_column = "patient_id", event = "yes", columns = "age")
  expect_identical(attr(out, "outcome_column"), c("adr", "qt_flag"))
  expect_identical(out$adr, p$outcome)
  expect_identical(out$qt_flag, p$qt_flag)
  expect_equal(out$age, p$age)
  expect_equal(unclass(out$nodes), lapply(p$nodes, sort))
  # Defaults find the remembered outcome: seeded results as with the column named.
  expect_identical(mcmc_search(out, drug_tree, epochs = 300, seed = 3)$top_scores,
                   mcmc_search(p, drug_tree, epochs = 300, seed = 3)$top_scores)
  expect_identical(score_combinations(list("Opioids"), out[out$age > 50, ], drug_tree)$score,
                   score_combinations(list("Opioids"), p[p$age > 50, ], drug_tree)$score)
  expect_equal(pair_score_distribution(out, drug_tree)$score_distribution,
               pair_score_distribution(p, drug_tree)$score_distribution)
  expect_equal(scan_outcomes(out, drug_tree, n = 1)$outcome, c("adr", "qt_flag"))
  expect_identical(as.data.frame(interaction_pairs(out, drug_tree))$omega025,
                   as.data.frame(interaction_pairs(p, drug_tree))$omega025)
  recurrent <- recurrent_events
  names(recurrent)[names(recurrent) == "status"] <- "relapse"
  attr(recurrent, "outcome_column") <- "relapse"
  context <- pwp_context(recurrent, covariates = "age")
  expect_identical(context$x, pwp_context(recurrent_events, covariates = "age")$x)
  expect_identical(pwp_score_combinations(list("Opioids"), recurrent, drug_tree, context)$score,
                   pwp_score_combinations(list("Opioids"), recurrent_events, drug_tree,
                                          pwp_context(recurrent_events, covariates = "age"))$score)
  # Factor outcomes, several event levels, per-column levels; NA stays NA.
  long$grade <- factor(ifelse(long$outcome == 1, "severe", ifelse(long$age > 60, "mild", "none")))
  long$grade[long$admission == 2] <- NA
  graded <- patients_from_long(long, "admission", "code", drug_tree, outcome_column = "grade",
                               event = c("severe", "mild"))
  expect_identical(graded$grade, ifelse(p$admission == 2, NA, as.integer(p$outcome == 1 | p$age > 60)))
  listed <- patients_from_long(long, "admission", "code", drug_tree, outcome_column = c("qt_flag", "adr"),
                               event = list(adr = "no"))
  expect_identical(listed$adr, 1L - p$outcome)
  expect_identical(attr(listed, "outcome_column"), c("qt_flag", "adr"))
  cases <- list(
    list(list(outcome_column = "adr", event = "Yes"),
         "`event` (\"Yes\") is not a value of `data$adr`, whose values are \"no\", \"yes\"."),
    list(list(outcome_column = "qt_flag", event = 1), "`event` applies to outcomes of strings"),
    list(list(event = "yes"), "`event` needs `outcome_column`."),
    list(list(outcome_column = "adr", event = list(age = 1)), "`event` names columns that are not outcomes: age"),
    list(list(outcome_column = "adr", columns = "code"), "must not name the `row` or `code` column: code"),
    list(list(columns = "nope"), "`columns` names a column that `data` does not have: \"nope\"."))
  for (case in cases) {
    expect_error(do.call(patients_from_long, c(list(long, "admission", "code", drug_tree), case[[1]])),
                 case[[2]], fixed = TRUE)
  }
  long$age[2] <- 1
  expect_error(patients_from_long(long, "admission", "code", drug_tree, columns = "age"),
               "`data$age` varies within row ids: 1", fixed = TRUE)
})

test_that("string and factor patient ids give the results of integer ids", {
  p <- drug_patients
  ints <- combination_takers(list("Opioids", c("Opioids", "N05BA")), p, drug_tree,
                             id_column = "patient_id")
  for (ids in list(sprintf("pt-%03d", p$patient_id), factor(p$patient_id))) {
    p$pid <- ids
    strs <- combination_takers(list("Opioids", c("Opioids", "N05BA")), p, drug_tree, id_column = "pid")
    expect_equal(strs$n_patients, ints$n_patients)
    expect_equal(strs$patients[[2]], as.character(ids)[match(ints$patients[[2]], p$patient_id)])
  }
  p$pid <- sprintf("pt-%03d", p$patient_id)
  p$value <- round(p$patient_id %% 7 + seq_len(nrow(p)) / 1000, 3)
  a <- mcmc_search(p, drug_tree, 2, "wilcoxon", outcome_column = "value", id_column = "patient_id",
                   epochs = 300, seed = 4)
  b <- mcmc_search(p, drug_tree, 2, "wilcoxon", outcome_column = "value", id_column = "pid",
                   epochs = 300, seed = 4)
  expect_equal(b$top_scores, a$top_scores)
  p$pid[3] <- NA
  expect_error(combination_takers(list("Opioids"), p, drug_tree, id_column = "pid"),
               "`patients$pid` has missing patient ids.", fixed = TRUE)
})

# 300 rows, 100 events; the pair (0, 1) is taken by exactly the event rows, so
# it scores lchoose(300, 100), far above 100.
strong_pair_data <- function() {
  set.seed(11)
  outcome <- rep(c(1L, 0L), c(100, 200))
  nodes <- lapply(seq_along(outcome), function(i) {
    if (outcome[i] == 1L) c(0L, 1L, if (i %% 3 == 0) 2L) else sample(0:3, 1 + (i %% 2))
  })
  list(patients = data.frame(nodes = I(nodes), outcome = outcome),
       tree = data.frame(depth = rep(1L, 4), name = c("a", "b", "c", "d"),
                         code = c("A", "B", "C", "D")))
}

test_that("default max_score covers the largest score, and a frozen chain is flagged", {
  d <- strong_pair_data()
  exact <- score_combinations(list(0:1), d$patients, d$tree)$score
  expect_gt(exact, 100)
  expect_lte(exact, lchoose(300, 100))
  # The acceptance rate printed below is that of uniform type-1 proposals.
  fit <- mcmc_search(d$patients, d$tree, cocktail_size = 2, epochs = 400, seed = 2,
                     proposal = "uniform", start = NULL)
  expect_message(top <- summary(fit), "fewer than the 10 asked")
  expect_equal(top$score[1], exact)
  expect_equal(top$codes[1], "A;B")
  expect_equal(as.data.frame(fit)$codes[1], "A;B")
  expect_length(fit$outstanding_scores, 0)
  pairs <- pair_score_distribution(d$patients, d$tree)
  expect_length(pairs$outstanding_scores, 0)
  expect_equal(max(pairs$uniform_reference$distribution$lower[pairs$score_distribution > 0]),
               floor(exact * 10) / 10)
  # Its default cap sits just above the largest pair (here A + B): the
  # histograms are those of the routine given that cap, on a frame or a
  # prepared table, in one process or over shards.
  cap <- pairs$reference_parameters$max_score
  expect_equal(cap, ceiling(exact * 10) / 10 + 0.1)
  routine <- mcmc_size_2_true_score_distribution(d$patients, "nodes", "outcome", d$tree, "depth",
                                                 NULL, "name", NULL, 5, cap, "hypergeometric")
  expect_identical(unclass(pairs)[names(routine)], routine)
  prepared <- prepare_patients(d$patients, d$tree)
  expect_identical(unclass(pair_score_distribution(prepared, d$tree))[names(routine)], routine)
  expect_identical(unclass(pair_score_distribution(d$patients, d$tree, shards = 2))[names(routine)],
                   routine)
  expect_output(print(fit), "acceptance rate 0.0875, seed 2\n  reference")
})

test_that("print flags a chain that hardly moves and says what to change", {
  fit <- structure(list(statistics = list(acceptance_rate = 0.3),
                        uniform_reference = list(weight_ess = 250),
                        reference_parameters = list(method = "importance")), class = "mirvane_mcmc")
  # The cold chain of the report: acceptance 0.028, effective sample size 216.
  cases <- list(list(0.3, 350, FALSE), list(0.003, 350, TRUE), list(0.3, 1, TRUE),
                list(0.028, 216, TRUE), list(0.3, 216, TRUE), list(0.05, 300, FALSE))
  for (case in cases) {
    fit$statistics$acceptance_rate <- case[[1]]
    fit$uniform_reference$weight_ess <- case[[2]]
    expect_identical(!is.null(frozen_chain(fit)), case[[3]])
  }
  fit$statistics$acceptance_rate <- 0.003
  expect_match(frozen_chain(fit),
               "the chain is cold: it accepted 0.003 of its proposals (effective sample size 300)",
               fixed = TRUE)
  expect_match(frozen_chain(fit), "Raise `temperature`", fixed = TRUE)
  # With the exact pairs attached, it says what the coldness does not touch.
  attr(fit, "exact_reference") <- list(n_samples = 10)
  expect_match(frozen_chain(fit), "come from the exact enumeration", fixed = TRUE)
})

test_that("temperature = \"auto\" lands the pilot acceptance in the target range", {
  # An acceptance curve rising with log temperature, as a sampler's does.
  curve <- function(mid) function(t) stats::plogis(2 * (log(t) - log(mid)))
  for (mid in c(1e-3, 0.7, 40, 5e4)) {
    choice <- choose_temperature(curve(mid))
    expect_gte(choice$acceptance, 0.2)
    expect_lte(choice$acceptance, 0.5)
    expect_equal(choice$acceptance, curve(mid)(choice$temperature))
  }
  d <- strong_pair_data()
  fit <- mcmc_search(d$patients, d$tree, cocktail_size = 2, epochs = 400, seed = 2,
                     temperature = "auto")
  expect_true(is.numeric(fit$temperature_choice$temperature))
  expect_output(print(fit), sprintf("temperature %s chosen by",
                                    format(signif(fit$temperature_choice$temperature, 3))))
  # Reproducible with a seed: the pilots use it too.
  again <- mcmc_search(d$patients, d$tree, cocktail_size = 2, epochs = 400, seed = 2,
                       temperature = "auto")
  expect_identical(again$top_scores, fit$top_scores)
})

test_that("plots: labelled MCMC bars and the GA convergence curve", {
  pdf(NULL)
  on.exit(dev.off())
  d <- strong_pair_data()
  fit <- mcmc_search(d$patients, d$tree, cocktail_size = 2, epochs = 400, seed = 2)
  expect_invisible(plot(fit))
  # A result without a final population but with the per-generation scores
  # can only be drawn as the curve.
  ga <- structure(list(final_population = list(), final_scores = numeric(0),
                       generation_best = c(1, 2, 4, 4), generation_mean = c(0.5, 1, 2, 3),
                       statistics = list(total_generations = 4)), class = "mirvane_ga")
  expect_invisible(plot(ga))
  ga$generation_mean <- NULL
  expect_error(plot(ga), "no final population")
})

# One row per (patient, recurrence) gap of the bladder cancer data; the
# "drugs" are thiotepa and two tumour features, so coxph gives the oracle.
bladder_table <- function() {
  b <- survival::bladder2
  b$time <- b$stop - b$start
  b$status <- b$event
  b$episode <- b$enum
  b$nodes <- I(lapply(seq_len(nrow(b)), function(i) {
    as.integer(c(if (b$rx[i] == 2) 0L, if (b$number[i] > 1) 1L, if (b$size[i] > 2) 2L))
  }))
  b
}
bladder_tree <- data.frame(depth = c(1L, 1L, 1L), name = c("thiotepa", "multiple", "large"))

test_that("PWP functions take the patient table as the context, checked against coxph", {
  skip_if_not_installed("survival")
  b <- bladder_table()
  combos <- list(0L, 2L, c(1L, 2L))
  ctx <- pwp_context(b, covariates = "number", positive_only = FALSE, min_covered_patients = 1,
                     min_covered_events = 1)
  res <- pwp_score_combinations(combos, b, bladder_tree, ctx, id_column = "id")
  nuisance <- survival::coxph(Surv(time, status) ~ number + strata(episode),
                              data = b, ties = "efron")
  expect_stratified(nuisance)
  for (i in seq_along(combos)) {
    b$ind <- as.integer(vapply(b$nodes, function(v) all(combos[[i]] %in% v), logical(1)))
    f0 <- suppressWarnings(survival::coxph(
      Surv(time, status) ~ ind + number + strata(episode), data = b,
      ties = "efron", init = c(0, coef(nuisance)), control = survival::coxph.control(iter.max = 0)))
    expect_equal(res$rao_chisq[i], unname(f0$score), tolerance = 1e-7)
  }
  # Without a context the table's own columns are used (no covariates).
  plain <- pwp_score_combinations(combos, b, bladder_tree, id_column = "id")
  expect_equal(plain$rao_chisq,
               pwp_score_combinations(combos, b, bladder_tree, pwp_context(b), id_column = "id")$rao_chisq)
  # Rows that no longer match the context are refused, never scored.
  shuffled <- b[order(b$time), ]
  expect_error(pwp_score_combinations(combos, shuffled, bladder_tree, ctx, id_column = "id"),
               "`context` does not belong to the rows of `patients`: columns time, status, episode, number differ (first at row",
               fixed = TRUE)
  expect_error(pwp_mcmc_search(shuffled, bladder_tree, ctx, id_column = "id", epochs = 10),
               "re-sorted or filtered")
  expect_error(pwp_ga_search(b[-1, ], bladder_tree, ctx, id_column = "id", epochs = 2),
               "`context$time` has length 178; `patients` has 177 rows.", fixed = TRUE)
  # Rebuilt on the re-sorted table the statistics are those of the original.
  again <- pwp_score_combinations(combos, shuffled, bladder_tree,
                                  pwp_context(shuffled, covariates = "number", positive_only = FALSE,
                                              min_covered_patients = 1, min_covered_events = 1),
                                  id_column = "id")
  expect_equal(again$rao_chisq, res$rao_chisq, tolerance = 1e-10)
})

test_that("pwp_context(start = ) scores bladder recurrences on both time scales as coxph does", {
  skip_if_not_installed("survival")
  b <- bladder_table()
  combos <- list(0L, 1L, 2L, c(0L, 2L), c(1L, 2L))
  fixed <- list(covariates = c("number", "size"), positive_only = FALSE,
                min_covered_patients = 1, min_covered_events = 1)
  scales <- list(
    gap = list(args = list(), response = "Surv(time, status)"),
    total = list(args = list(time = "stop", start = "start"),
                 response = "Surv(start, stop, status)"))
  results <- list()
  for (scale in names(scales)) {
    s <- scales[[scale]]
    ctx <- do.call(pwp_context, c(list(b), s$args, fixed))
    expect_identical("start" %in% names(ctx), scale == "total")
    res <- pwp_score_combinations(combos, b, bladder_tree, ctx, id_column = "id")
    nuisance <- survival::coxph(
      stats::as.formula(paste(s$response, "~ number + size + strata(episode)")),
      data = b, ties = "efron")
    expect_stratified(nuisance)
    for (i in seq_along(combos)) {
      b$ind <- as.integer(vapply(b$nodes, function(v) all(combos[[i]] %in% v), logical(1)))
      f0 <- suppressWarnings(survival::coxph(
        stats::as.formula(paste(s$response, "~ ind + number + size + strata(episode)")),
        data = b, ties = "efron", init = c(0, coef(nuisance)),
        control = survival::coxph.control(iter.max = 0)))
      info <- paste(scale, i)
      expect_equal(res$score_u[i], unname(colSums(residuals(f0, type = "score"))[1]),
                   tolerance = 1e-7, info = info)
      expect_equal(res$efficient_information[i], 1 / f0$var[1, 1], tolerance = 1e-7, info = info)
      expect_equal(res$rao_chisq[i], unname(f0$score), tolerance = 1e-7, info = info)
    }
    results[[scale]] <- res
  }
  expect_true(all(abs(results$total$rao_chisq - results$gap$rao_chisq) > 1e-3))

  # The searches take the counting-process context and check its rows too.
  total <- pwp_context(b, time = "stop", start = "start")
  fit <- pwp_mcmc_search(b, bladder_tree, total, id_column = "id", epochs = 50, seed = 1)
  expect_s3_class(fit, "mirvane_mcmc")
  moved <- b
  moved$start[3] <- moved$start[3] + 0.5
  expect_error(pwp_ga_search(moved, bladder_tree, total, id_column = "id", epochs = 2),
               "column start differs (first at row 3)", fixed = TRUE)
  expect_error(pwp_score_combinations(combos, b, bladder_tree,
                                      c(pwp_context(b)[1], list(start = 1:3), pwp_context(b)[-1]),
                                      id_column = "id"),
               "`context$start` has length 3; `patients` has 178 rows.", fixed = TRUE)
})

test_that("zero-length and negative intervals are refused, naming the rows", {
  skip_if_not_installed("survival")
  b1 <- survival::bladder1
  b1$event <- as.integer(b1$status > 0)
  # rows 1 and 129 start and stop at 0; coxph drops them
  expect_error(pwp_context(b1, time = "stop", status = "event", strata = "enum", start = "start"),
               "Intervals must have `start` < `time`; rows 1, 129 have a zero-length or negative",
               fixed = TRUE)
  d <- data.frame(start = c(0, 5, 1), stop = c(2, 4, 3), status = c(1, 0, 1), episode = 1)
  expect_error(pwp_context(d, time = "stop", start = "start"), "row 2 has a zero-length",
               fixed = TRUE)
  d$start[2] <- NA
  expect_error(pwp_context(d, time = "stop", start = "start"),
               "`start` must name a column of finite entry times.", fixed = TRUE)
  expect_error(pwp_context(d, time = "stop", start = "begin"),
               "`start` names a column that `data` does not have: \"begin\".", fixed = TRUE)
})

test_that("Groceries category pairs score as arules' co-occurrence counts and phyper give", {
  g <- groceries_table("whole milk")
  # arules counts the baskets of each pair of level-2 categories, over all
  # baskets and over those with whole milk, once whole milk is removed.
  rest <- g$transactions[, -g$item]
  by_category <- arules::aggregate(rest, by = "level2")
  has_milk <- g$patients$outcome == 1
  takers <- arules::crossTable(by_category, measure = "count", sort = FALSE)
  events <- arules::crossTable(by_category[has_milk], measure = "count", sort = FALSE)
  category <- rownames(takers)
  level1 <- methods::slot(g$transactions, "itemInfo")$level1[
    match(category, methods::slot(g$transactions, "itemInfo")$level2)]
  expect_false(anyDuplicated(category) > 0)
  pairs <- which(upper.tri(takers) & takers > 0, arr.ind = TRUE)
  codes <- paste(level1, category, sep = "/")
  combos <- lapply(seq_len(nrow(pairs)), function(k) codes[pairs[k, ]])
  got <- score_combinations(combos, g$patients, g$tree)
  n <- takers[pairs]
  k <- events[pairs]
  expect_equal(got$takers, as.numeric(n))
  expect_equal(got$score, -stats::phyper(k - 1, sum(has_milk), sum(!has_milk), n,
                                         lower.tail = FALSE, log.p = TRUE), tolerance = 1e-9)
  expect_gt(nrow(pairs), 1000)
})
