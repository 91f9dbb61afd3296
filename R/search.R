# Searches: Metropolis-Hastings sampler, exact pair distribution and genetic
# algorithm, each in a binary/continuous and a recurrent-event (PWP) form.

#' Search for high-scoring drug combinations with MCMC
#'
#' Runs a Metropolis-Hastings sampler over combinations of `cocktail_size`
#' drug classes that at least one patient row takes, visiting combinations
#' with probability proportional to `exp(score / temperature)`. Besides the
#' best combinations it estimates, by importance weighting, the distribution
#' of scores over all observed combinations of that size (the reference
#' distribution), against which the top scores can be judged.
#'
#' A patient row takes a combination when, for each of its classes, the row
#' holds that class or one of its descendants in the tree.
#'
#' @param patients a data frame with one row per observation: a node column
#'   (a list of integer vectors of 0-based node indices, see
#'   [codes_to_nodes()]), an outcome column and optionally a patient id
#'   column.
#' @param tree the drug-class tree: a data frame with a `depth` column in
#'   pre-order (and optionally `name` and `code`, as built by
#'   [tree_from_codes()]), or an integer vector of depths.
#' @param cocktail_size number of classes in each combination (1 or more;
#'   default 2, pairs). Pairs also get the exact enumeration of every
#'   observed pair (`exact_pairs`); larger sizes start from the combination
#'   screen's best ([screen_combinations()]).
#' @param score_type score to maximise. For a 0/1 outcome `"hypergeometric"`
#'   (enrichment of events among takers, `-log P(X >= k)`) or
#'   `"relative_risk"`; for a continuous outcome `"wilcoxon"` (rank-sum),
#'   `"composite"` or `"residuals"` (Hodges-Lehmann lower bound). A
#'   continuous outcome needs `id_column`, whatever the score (as in
#'   [score_combinations()]). `NULL` (default) takes `"hypergeometric"` for a
#'   0/1 outcome and `"wilcoxon"` for a continuous one. A score that does not
#'   fit the outcome is an error.
#' @param outcome_type the kind of analysis. `"auto"` (default) takes an
#'   outcome holding only 0 and 1 (logical, integer or double) as binary
#'   (0/1, 1 an event) and any other as continuous, and `print()` says which
#'   it chose; `"binary"` requires 0/1 values; `"continuous"` scores even a
#'   0/1 outcome with the continuous scores. An integer outcome such as a QT
#'   change in ms is therefore continuous, not "nonzero is an event".
#' @param na_action rows whose outcome is missing (`NA`): `"fail"` (default)
#'   stops with an error counting them, `"omit"` drops them with a warning
#'   counting them. A missing outcome is never an event.
#' @param min_takers combinations taken by fewer than `min_takers` patient
#'   rows (distinct patients for the scores built on patient ids:
#'   `"wilcoxon"`, `"residuals"` and the PWP score) are treated as neutral: the
#'   summaries and `print()` leave them out and the exact pair enumeration
#'   skips them. The default 5 keeps any combination with a real signal while
#'   dropping the one- or two-taker combinations that reach large scores by
#'   chance.
#' @param exact_pairs for `cocktail_size = 2`, also score every observed pair
#'   exactly when that fits in a few seconds (at most about `2e9` pair-row
#'   visits); the result then holds the exact best pairs (`exact_pairs`), the
#'   exact reference distribution, and `print()` and `summary()` rank from
#'   them. The sampler still runs.
#' @param node_column name (or position) of the node column of `patients`.
#' @param outcome_column name (or position) of the outcome column. An
#'   outcome holding values other than 0 and 1 (double or integer) is
#'   continuous; see `outcome_type`. The default is the (first) outcome column
#'   that a table built by [patients_from_long()] remembers, else `"outcome"`.
#' @param id_column name (or position) of the patient id column, or `NULL`.
#'   Ids may be whole numbers, strings or a factor.
#' @param epochs number of sampler iterations.
#' @param burn_in iterations run before recording starts; smaller than
#'   `epochs`.
#' @param temperature sampling temperature; higher values explore more.
#'   `"auto"` chooses it from short pilot runs (up to 1000 iterations each,
#'   with the same seed) so that the acceptance rate lies between 0.2 and
#'   0.5; the value chosen is stored in `temperature_choice` and shown by
#'   `print()`.
#' @param n number of best combinations kept.
#' @param prob_type1 probability of proposing a change of one class for an
#'   arbitrary class (type-1 move) rather than a move along the tree (type-2
#'   move); in (0, 1].
#' @param n_results deprecated name of `n`, accepted with a warning for one
#'   release.
#' @param beta combinations taken by more than `beta` patient rows also enter
#'   the "filtered" top list and histograms.
#' @param max_score scores are capped at this value; it also fixes the range
#'   of the histograms (bins of width 0.1). `NULL` (default) takes the largest
#'   score the data can reach (for `"hypergeometric"`,
#'   `lchoose(rows, min(events, rows / 2))`; for `"relative_risk"` the number
#'   of rows; for the rank and shift scores bounds from the outcome's range;
#'   for the PWP score a bound from the numbers of events and rows), rounded
#'   up to 0.1 and at most 100000.
#' @param seed `NULL` for a random seed, or a whole number for a reproducible
#'   run.
#' @param trace record the state of every iteration in the element `trace`.
#' @param verbose print the run statistics at the end.
#' @param chains number of independent chains. With more than one, the chains
#'   run through [future.apply::future_lapply()] under the plan the user set
#'   with [future::plan()] (sequentially by default), and report their
#'   progress through progressr. Chain `k` uses the seed
#'   `(seed + (k - 1) * 1000003) %% 2^31`, so the result is the same under
#'   any plan and number of workers; with `seed = NULL` one base seed is
#'   drawn from R's generator first (see [set.seed()]).
#' @param proposal how a type-1 move draws its combination: `"data"`
#'   (default) picks a patient row at random among those taking at least
#'   `cocktail_size` classes (counting ancestors), then `cocktail_size`
#'   distinct classes among that row's classes and their ancestors, so every
#'   proposal is a combination some row takes; the Metropolis-Hastings ratio
#'   corrects for the proposal probabilities, so the chain samples the same
#'   distribution as with `"uniform"`, which draws any `cocktail_size` classes
#'   of the tree uniformly (on a large tree almost none of them is taken by a
#'   row).
#' @param start `"screen"` (default) starts chain k on the k-th best
#'   combination of `cocktail_size` classes of [screen_combinations()] (exact
#'   for pairs; the best when it found fewer), so the chains begin on the
#'   strongest signals the data show; `print()` says so. When the pairs
#'   cannot be enumerated in a few seconds, or no combination has
#'   `min_takers` takers, the chains start as with `NULL`. `NULL` starts each
#'   chain on classes drawn from the first row taking enough of them;
#'   otherwise one combination (class names or 0-based node indices, as in
#'   [score_combinations()]) or a list of them, one per chain and recycled
#'   over the chains. Each must hold `cocktail_size` distinct classes and be
#'   taken by some row.
#' @return An object of class `mirvane_mcmc`: the list returned by the
#'   sampler, with the attributes `exact_pairs` (a table of the best 500
#'   pairs, or `NULL`), `exact_reference` (the exact pair distribution, or
#'   `NULL`), `warnings` (plain-words warnings about the best combination
#'   found, also raised as R warnings: the exact best pair scores higher) and
#'   `notes` (what is known when one class of the best combination scores
#'   higher alone, shown by `print()`; whether the combination adds to the
#'   class is a question the score does not answer). The list: (`top_solutions`, `top_scores`, `top_solutions_filtered`,
#'   `top_scores_filtered`, `score_distribution`,
#'   `score_distribution_filtered`, `outstanding_scores`,
#'   `uniform_reference`, `uniform_reference_filtered`, `statistics`,
#'   `reference_parameters`, with `trace = TRUE`, `trace`, and `sampler`: the
#'   proposal, whether the start was given or searched, the `initial_state`
#'   (node indices), the number of rows a data proposal draws from
#'   (`eligible_rows`) and the type-1 acceptance rate among proposals some row
#'   takes). Node indices in it are 0-based. Use [summary()][summary.mirvane_mcmc] for the top
#'   combinations by name and [plot()][plot.mirvane_mcmc] for the score
#'   distribution against the reference.
#'
#'   With `chains > 1`, an object of class `mirvane_mcmc_chains` (inheriting
#'   from `mirvane_mcmc`) whose first eleven elements pool the chains: the
#'   best `n` entries of all top lists, summed histograms and
#'   counters (`statistics$seed` is the base seed), and reference
#'   distributions computed from the recorded states of all chains with their
#'   importance weights. `trace` (with `trace = TRUE`) binds the chains'
#'   traces with a `chain` column. Then come `chains` (each chain's own
#'   result), `chain_seeds`, `score_traces` (a matrix, one column per chain)
#'   and `convergence` (R-hat and effective sample size, see
#'   [chain_convergence()]); `print()` shows R-hat and warns when the chains
#'   disagree.
#' @seealso [pair_score_distribution()] for the exact reference of pairs,
#'   [ga_search()], [pwp_mcmc_search()].
#' @examples
#' fit <- mcmc_search(drug_patients, drug_tree, cocktail_size = 2,
#'                    epochs = 2000, seed = 1)
#' fit
#' head(summary(fit), 3)
#' @export
mcmc_search <- function(patients, tree, cocktail_size = 2, score_type = NULL,
                        node_column = "nodes", outcome_column = remembered_outcome(patients), id_column = NULL,
                        epochs = 10000, burn_in = 0, temperature = 1, n = 10,
                        prob_type1 = 0.5, beta = 5, max_score = NULL, seed = NULL,
                        trace = FALSE, verbose = FALSE, chains = 1, outcome_type = "auto",
                        na_action = "fail", min_takers = 5, exact_pairs = TRUE,
                        proposal = c("data", "uniform"), start = "screen", n_results = NULL) {
  renamed_arguments(c(n_results = "n"))
  checked <- search_inputs(patients, tree, node_column, outcome_column, id_column, na_action,
                           outcome_type, score_type, min_takers)
  info <- checked$info
  pat <- checked$pat
  score_type <- checked$score_type
  exact_pairs <- check_flag(exact_pairs, "exact_pairs")
  if (is.null(max_score)) max_score <- default_max_score(pat, score_type)
  p <- check_mcmc_settings(info, cocktail_size, epochs, burn_in, temperature, n, prob_type1,
                           beta, max_score)
  seed <- check_seed(seed)
  trace <- check_flag(trace, "trace")
  verbose <- check_flag(verbose, "verbose")
  chains <- check_count(chains, "chains", min = 1)
  proposal <- check_proposal(proposal)
  # `start` itself stays "screen", so that a rerun (signal_test()) screens its
  # own data; the chains get the screen's combinations.
  screened <- NULL
  if (identical(start, "screen")) {
    screened <- screen_starts(pat, info, score_type, pat$min_takers, p$cocktail_size, chains)
    starts <- screened$starts
  } else {
    starts <- start <- check_start(start, info, p$cocktail_size, chains)
  }
  if (chains > 1) {
    args <- search_arguments(mcmc_search, environment())
    args["start"] <- list(starts)
    pooled <- mcmc_chains(mcmc_search, args, chains, screened$levels,
                          screened_best(screened, pat, info, score_type, p))
    attr(pooled, "screen") <- screen_start_note(screened, chains)
    return(pooled)
  }
  patients <- pat$data
  guided <- proposal != "uniform" || !is.null(starts)
  run <- function(epochs, burn_in, temperature, n_results, trace, verbose) {
    if (!is.null(pat$prepared)) {
      prepared_mcmc(prepared_handle(pat, info, TRUE), epochs, temperature, n_results,
                    p$cocktail_size, p$prob_type1, p$beta, p$max_score, score_type, verbose,
                    seed, burn_in, trace, starts[[1]], proposal, guided)
    } else if (guided) {
      run_mcmc_guided(pat$data, pat$node_column, pat$outcome_column, info$df, "depth", NULL,
                      name_column(info), pat$id_column, epochs, temperature, n_results,
                      p$cocktail_size, p$prob_type1, p$beta, p$max_score, score_type,
                      verbose, seed, burn_in, trace, starts[[1]], proposal)
    } else if (info$is_vector) {
      run_mcmc(pat$data, pat$node_column, pat$outcome_column, info$depth, epochs,
               temperature, n_results, p$cocktail_size, p$prob_type1, p$beta,
               p$max_score, score_type, verbose, seed, burn_in, trace, pat$id_column)
    } else {
      run_mcmc_df_tree(pat$data, pat$node_column, pat$outcome_column, info$df, "depth", NULL,
                       name_column(info), pat$id_column, epochs, temperature, n_results,
                       p$cocktail_size, p$prob_type1, p$beta, p$max_score, score_type,
                       verbose, seed, burn_in, trace)
    }
  }
  res <- run_mcmc_with_temperature(run, p, trace, verbose, info, pat, score_type)
  if (exact_pairs && p$cocktail_size == 2) {
    res <- with_exact_pairs(res, pat, info, score_type, p, screened$levels)
  }
  attr(res, "screen") <- screen_start_note(screened, 1)
  attr(res, "screened") <- screened_best(screened, pat, info, score_type, p)
  search_warnings(res)
}

#' Search for drug combinations associated with recurrent events (PWP)
#'
#' The MCMC search of [mcmc_search()] with the PWP Rao score: a score test of
#' taking the combination in a stratified recurrent-event Cox model
#' (Prentice-Williams-Peterson) whose nuisance covariates are described by
#' `context`. The score maximised is the signed z statistic of the test.
#'
#' @inheritParams mcmc_search
#' @param patients a data frame with one row per analysis interval (the rows
#'   of `context`), with a node column, an event status column and a patient
#'   id column.
#' @param tree a tree data frame or a vector of depths.
#' @param context the PWP score context, as built by [pwp_context()] from
#'   `patients` itself (so rows cannot come apart), or `NULL` to build it here
#'   with `pwp_context(patients, status = outcome_column)` and that function's
#'   other defaults. A context built from a table whose rows differ from those
#'   of `patients` (re-sorted, filtered) is refused. A plain list with `time`,
#'   `status`, `strata`, `risk`, `x` and `nuisance_variance` (and `start` for
#'   (start, stop] intervals) is accepted too; its rows are then only checked
#'   by number.
#' @param outcome_column the event status column (0/1) of `patients`; by
#'   default the outcome remembered by [patients_from_long()], else `"status"`.
#' @param id_column the patient id column; required, since the score counts
#'   distinct patients.
#' @return An object of class `mirvane_mcmc` as for [mcmc_search()], whose
#'   list ends with `pwp_context_statistics` (`event_time_groups`,
#'   `nuisance_covariates`).
#' @examples
#' fit <- pwp_mcmc_search(recurrent_events, drug_tree, recurrent_context,
#'                        cocktail_size = 2, epochs = 1000, seed = 3)
#' head(summary(fit), 3)
#' @export
pwp_mcmc_search <- function(patients, tree, context = NULL, cocktail_size = 2,
                            node_column = "nodes", outcome_column = remembered_outcome(patients, "status"),
                            id_column = "patient_id", epochs = 10000, burn_in = 0,
                            temperature = 1, n = 10, prob_type1 = 0.5, beta = 5,
                            max_score = NULL, seed = NULL, trace = FALSE, verbose = FALSE,
                            chains = 1, na_action = "fail", min_takers = 5, n_results = NULL) {
  renamed_arguments(c(n_results = "n"))
  checked <- pwp_inputs(patients, tree, context, node_column, outcome_column, id_column,
                        na_action, min_takers)
  info <- checked$info
  pat <- checked$pat
  patients <- checked$patients
  context <- checked$context
  if (is.null(max_score)) max_score <- default_max_score(pat, "pwp_rao", context)
  p <- check_mcmc_settings(info, cocktail_size, epochs, burn_in, temperature, n, prob_type1,
                           beta, max_score)
  seed <- check_seed(seed)
  trace <- check_flag(trace, "trace")
  verbose <- check_flag(verbose, "verbose")
  chains <- check_count(chains, "chains", min = 1)
  if (chains > 1) {
    return(mcmc_chains(pwp_mcmc_search, search_arguments(pwp_mcmc_search, environment()), chains))
  }
  run <- function(epochs, burn_in, temperature, n_results, trace, verbose) {
    run_mcmc_pwp_cpp(pat$data, pat$node_column, pat$outcome_column, pat$id_column,
                     info$df, "depth", NULL, name_column(info), context, epochs,
                     temperature, n_results, p$cocktail_size, p$prob_type1, p$beta,
                     p$max_score, if (is.null(seed)) -1L else seed, verbose, burn_in, trace)
  }
  search_warnings(run_mcmc_with_temperature(run, p, trace, verbose, info, pat, "pwp_rao",
                                            context))
}

#' Exact score distribution over all observed pairs of classes
#'
#' Scores every pair of tree nodes that at least one patient row takes, once
#' each, and returns the exact distribution of these scores: the reference
#' against which the scores of an [mcmc_search()] with `cocktail_size = 2` can
#' be judged. No random numbers are involved.
#'
#' Counting the pairs and the permutations report their progress through
#' progressr: wrap the call in [progressr::with_progress()] to see it.
#'
#' @inheritParams mcmc_search
#' @param beta pairs taken by more than `beta` rows also enter the filtered
#'   histogram and reference.
#' @param max_score scores are capped at this value; it also fixes the range
#'   of the histograms (bins of width 0.1). `NULL` (default) sets it just
#'   above the largest observed pair score (rounded up to 0.1, at least 1 and
#'   at most 100000), so that no pair is capped and the histograms end where
#'   the pairs do. Give the `max_score` of an [mcmc_search()] to compare
#'   histograms bin by bin.
#' @param permutations `0` (no test), or the number of permutations of the
#'   outcome for a family-wise permutation test of every observed pair: each
#'   pair gets `p_adjusted`, the share of permutations (counting the observed
#'   table once) whose best pair scores at least as high, and `p_stepdown`,
#'   the Westfall-Young step-down version, never larger. Small values say the
#'   pair beats the best of all chance associations among the observed pairs;
#'   they say nothing of the size or cause of the association. Scores are not
#'   capped by `max_score` here. Every score but `"bootstrap"` (whose random
#'   draws make a pair score differently at every call) is supported. The
#'   binary scores (`"hypergeometric"`, `"relative_risk"`) permute the outcome
#'   over rows and recount the pairs in native code. The continuous scores
#'   permute it by patients (`"wilcoxon"`, `"residuals"`: whole patients'
#'   outcome vectors move between patients with as many rows) or over rows
#'   (`"composite"`), and score every observed pair again on each permuted
#'   table: `permutations` exact enumerations, much slower than the binary
#'   path. They run through [future.apply::future_lapply()] under the user's
#'   plan, as the permuted runs of [signal_test()] do.
#' @param seed `NULL` for a random seed, or a whole number for reproducible
#'   permutations. The binary scores draw them in native code, so the result
#'   does not depend on the number of threads; the continuous scores derive
#'   permutation k's seed from `seed` as [signal_test()] does, so the result
#'   does not depend on the future plan or its number of workers.
#' @param shards `NULL` (one process), or the number of row shards whose
#'   pairs are counted apart, one future per shard under the user's plan, and
#'   added up exactly (binary scores of a 0/1 outcome only). `patients` is
#'   then either the table itself (a data frame or a prepared table, split
#'   into `shards` consecutive ranges of rows: each shard's rows travel to its
#'   worker, convenient but not for tables larger than the main process holds)
#'   or a [patient_shards()] source, from which each worker reads its own rows
#'   (a range of row ids of a database, or a file). Rows are numbered shard
#'   after shard, as one process numbers them, and with `permutations` every
#'   shard draws the whole table's event rows from the shared seed (a seed
#'   drawn from R's generator when `seed` is `NULL`): scores, order and
#'   p-values are those of the one-process call on the same rows, whatever
#'   the plan and the number of shards. The test runs in rounds of
#'   permutations (the shards send only the pairs with events, about 80 MB a
#'   round at most);
#'   each worker keeps its shard and its draws between rounds and reads the
#'   shard again when it lacks them. A failing shard stops the call with an
#'   error naming it ("shard 2 of 4: ..."). Progress is reported through
#'   progressr per shard and round. See [patient_shards()] for cluster
#'   schedulers (future.batchtools).
#' @return An object of class `mirvane_pairs` (inheriting from
#'   `mirvane_mcmc`): the list of [mcmc_search()] with empty top lists,
#'   `reference_parameters$method` equal to `"enumeration"` and
#'   `statistics$total_iterations` the number of observed pairs. With
#'   `permutations > 0` the class `mirvane_tested` comes first and the element
#'   `significance` holds `pairs` (every observed pair, best first:
#'   `combination`, `nodes`, `score`, `takers`, `events`, `p_adjusted`,
#'   `p_stepdown`; `takers` counts patients for the scores that group rows by
#'   patient and `events` is `NA` for the continuous scores), `null_max` (each
#'   permutation's best pair score), `permutations` and `seed` (for the
#'   continuous scores the base seed, drawn from R's generator when `seed` is
#'   `NULL`); see [mirvane_tested] for its methods.
#' @examples
#' exact <- pair_score_distribution(drug_patients, drug_tree)
#' exact
#' @export
pair_score_distribution <- function(patients, tree, score_type = NULL,
                                    node_column = "nodes", outcome_column = remembered_outcome(patients),
                                    id_column = NULL, beta = 5, max_score = NULL,
                                    permutations = 0, seed = NULL, na_action = "fail",
                                    shards = NULL) {
  info <- tree_info(tree)
  if (info$n < 2) stop("`tree` must have at least two nodes to form pairs.", call. = FALSE)
  if (!is.null(shards) || inherits(patients, "mirvane_shard_source")) {
    return(sharded_pair_distribution(patients, tree, info, score_type, node_column,
                                     outcome_column, beta, max_score, permutations, seed,
                                     na_action, shards))
  }
  pat <- check_patients(patients, node_column, outcome_column, id_column)
  check_patient_nodes(pat, info)
  pat <- check_outcome(pat, na_action)
  # The test's checks first: they explain why the bootstrap score cannot be tested.
  test <- check_pair_test(permutations, seed, score_type)
  score_type <- check_search_score(score_type, pat)
  beta <- check_count(beta, "beta")
  max_score <- pair_cap(max_score)
  if (test$permutations > 0 && score_type %in% score_types_binary) {
    # The binary test counts the pairs it permutes: one count serves both.
    both <- with_native_progress(2, "pairs counted, then permuted", if (!is.null(pat$prepared)) {
      prepared_pair_distribution_test(prepared_handle(pat, info, FALSE), beta, max_score,
                                      score_type, test$permutations, native_seed(test$seed), FALSE)
    } else {
      pair_distribution_test_of_frame(pat$data, pat$node_column, pat$outcome_column, info$df,
                                      "depth", NULL, name_column(info), pat$id_column, beta,
                                      max_score, score_type, test$permutations,
                                      native_seed(test$seed), FALSE)
    })
    res <- new_mirvane_result(both$distribution, c("mirvane_pairs", "mirvane_mcmc"), info, pat,
                              score_type)
    return(attach_native_pair_test(res, info, both$test, test))
  }
  res <- with_native_progress(1, "pairs counted", if (!is.null(pat$prepared)) {
    prepared_pair_distribution(prepared_handle(pat, info, TRUE), beta, max_score, score_type)
  } else {
    pair_distribution_of_frame(pat$data, pat$node_column, pat$outcome_column, info$df, "depth",
                               NULL, name_column(info), pat$id_column, beta, max_score,
                               score_type)
  })
  res <- new_mirvane_result(res, c("mirvane_pairs", "mirvane_mcmc"), info, pat, score_type)
  if (test$permutations > 0) res <- test_pairs(res, pat, info, score_type, test)
  res
}

#' Search for high-scoring drug combinations with a genetic algorithm
#'
#' Evolves a population of combinations (of varying size) over `epochs`
#' generations: the `elite_count` best members are kept, the others are
#' chosen by tournaments, mutated (a class added, removed or moved along the
#' tree) and crossed. Only valid combinations (distinct classes, none inside
#' another's subtree) enter the population.
#'
#' @inheritParams mcmc_search
#' @param score_type score to maximise, as for [mcmc_search()].
#' @param population_size number of combinations in the population (at least
#'   2).
#' @param epochs number of generations.
#' @param mutation_rate probability that a non-elite member is mutated.
#' @param prob_type1 probability that a mutation adds or removes a class
#'   (type-1 mutation) rather than moving one along the tree (type-2).
#' @param prob_mutation_type1 deprecated name of `prob_type1`, accepted with a
#'   warning for one release.
#' @param crossover_rate probability that a pair of non-elite members is
#'   crossed.
#' @param elite_count number of best members copied unchanged into the next
#'   generation; smaller than `population_size`.
#' @param tournament_size contestants per tournament, between 1 and
#'   `population_size`.
#' @param alpha preferred combination size: a mutation adds a class with
#'   probability `min(1, alpha / size)`.
#' @param diversity penalise members that resemble the rest of the population
#'   (tree distance, see [combination_dissimilarity()]).
#' @param seed_population optional list of combinations (0-based node indices
#'   or node names) placed first in the initial population. Invalid ones are
#'   left out with a warning.
#' @param screen when `seed_population` is `NULL`, start from the
#'   combination screen of the data ([screen_combinations()]): its best
#'   triples, the exact best pairs and the best single classes, in equal
#'   shares and all with at least `min_takers` takers, fill half of the
#'   initial population (single classes alone when enumerating the pairs
#'   would not fit in a few seconds). `print()` says so. With `runs > 1` the
#'   screen runs once and every run starts from it.
#' @param cocktail_size `NULL` (default) to report combinations of any size,
#'   or the number of classes of the combinations `summary()` and `print()`
#'   report: the population still evolves combinations of every size, and
#'   the ranking takes those of this size together with the screen's best of
#'   this size (the exact best pairs for 2).
#' @param seed `NULL` for a random seed, or a whole number for a reproducible
#'   run.
#' @param verbose print progress lines.
#' @param runs number of independent runs. With more than one, the runs go
#'   through [future.apply::future_lapply()] under the user's plan and their
#'   seeds are derived from `seed` as the chains' of [mcmc_search()] are.
#' @return An object of class `mirvane_ga`: the list returned by the
#'   algorithm (`final_population` with 0-based node indices, `final_scores`,
#'   `parameters`, `statistics`).
#'
#'   With `runs > 1`, an object of class `mirvane_ga_runs` (inheriting from
#'   `mirvane_ga`): `final_population` and `final_scores` pool the final
#'   populations of all runs in run order, `statistics$cache_hits` is their
#'   sum and `parameters$seed` the base seed; then come `runs` (each run's own
#'   result), `run_seeds`, `best_by_run` (a data frame of each run's best
#'   combination: `run`, `seed`, `combination`, `nodes`, `score`) and
#'   `agreement`, the share of runs whose best combination is the best one
#'   found by any run.
#' @seealso [pwp_ga_search()], [mcmc_search()].
#' @examples
#' ga <- ga_search(drug_patients, drug_tree, population_size = 30, epochs = 30,
#'                 seed = 1)
#' ga
#' head(summary(ga), 3)
#' @export
ga_search <- function(patients, tree, cocktail_size = NULL, score_type = NULL,
                      node_column = "nodes", outcome_column = remembered_outcome(patients),
                      id_column = NULL, population_size = 100, epochs = 1000,
                      mutation_rate = 0.1, prob_type1 = 0.5, crossover_rate = 0.8,
                      elite_count = 10, tournament_size = 3, alpha = 1, diversity = FALSE,
                      seed_population = NULL, seed = NULL, verbose = FALSE, runs = 1,
                      outcome_type = "auto", na_action = "fail", min_takers = 5, screen = TRUE,
                      prob_mutation_type1 = NULL) {
  renamed_arguments(c(prob_mutation_type1 = "prob_type1"))
  cocktail_size_moved("score_type")
  checked <- search_inputs(patients, tree, node_column, outcome_column, id_column, na_action,
                           outcome_type, score_type, min_takers)
  info <- checked$info
  pat <- checked$pat
  score_type <- checked$score_type
  screen <- check_flag(screen, "screen")
  cocktail_size <- check_reported_size(cocktail_size, info)
  p <- check_ga_settings(population_size, epochs, mutation_rate, prob_type1, crossover_rate,
                         elite_count, tournament_size, alpha, diversity, verbose)
  seeds <- check_seed_population(seed_population, info, p$population_size)
  screened <- NULL
  if (is.null(seed_population) && screen) {
    screened <- screen_seeds(pat, info, score_type, pat$min_takers, p$population_size %/% 2,
                             reported = cocktail_size)
    seeds <- screened$seeds
  }
  seed <- check_seed(seed)
  runs <- check_count(runs, "runs", min = 1)
  if (runs > 1) {
    args <- search_arguments(ga_search, environment())
    if (is.null(screened)) return(ga_runs(ga_search, args, runs))
    # The screen does not depend on the run: every run starts from its seeds.
    args$screen <- FALSE
    args["seed_population"] <- list(screened$seeds)
    return(ga_runs(ga_search, args, runs,
                   list(exact_pairs = screened$pairs, screen = screened$screen,
                        screened = screened$reported, cocktail_size = cocktail_size)))
  }
  patients <- pat$data
  # The df-tree routine's run (same checks, same random stream) plus the best
  # and mean score of each generation, for the convergence plot.
  res <- if (!is.null(pat$prepared)) {
    prepared_ga(prepared_handle(pat, info, TRUE), seeds, p$population_size, p$epochs,
                p$mutation_rate, p$prob_type1, p$crossover_rate, p$elite_count,
                p$tournament_size, p$alpha, score_type, p$diversity, p$verbose, seed)
  } else {
    run_genetic_algorithm_history(pat$data, pat$node_column, pat$outcome_column, info$df,
                                  "depth", NULL, name_column(info), pat$id_column, seeds,
                                  p$population_size, p$epochs, p$mutation_rate,
                                  p$prob_type1, p$crossover_rate, p$elite_count,
                                  p$tournament_size, p$alpha, score_type, p$diversity,
                                  p$verbose, seed)
  }
  attr(res, "exact_pairs") <- screened$pairs
  attr(res, "screen") <- screened$screen
  attr(res, "screened") <- screened$reported
  attr(res, "cocktail_size") <- cocktail_size
  search_warnings(new_mirvane_result(res, "mirvane_ga", info, pat, score_type))
}

#' Genetic-algorithm search for combinations associated with recurrent events
#'
#' The genetic algorithm of [ga_search()] with the PWP Rao score of
#' [pwp_mcmc_search()].
#'
#' @inheritParams ga_search
#' @inheritParams pwp_mcmc_search
#' @return An object of class `mirvane_ga` as for [ga_search()]; its
#'   `parameters` hold only `population_size`, `epochs` and `score_type`
#'   (`"pwp_rao"`), and the list ends with `pwp_context_statistics`.
#' @examples
#' ga <- pwp_ga_search(recurrent_events, drug_tree, recurrent_context,
#'                     population_size = 20, epochs = 20, seed = 2)
#' head(summary(ga), 3)
#' @export
pwp_ga_search <- function(patients, tree, context = NULL, cocktail_size = NULL,
                          node_column = "nodes",
                          outcome_column = remembered_outcome(patients, "status"),
                          id_column = "patient_id", population_size = 100, epochs = 1000,
                          mutation_rate = 0.1, prob_type1 = 0.5, crossover_rate = 0.8,
                          elite_count = 10, tournament_size = 3, alpha = 1, diversity = FALSE,
                          seed_population = NULL, seed = NULL, verbose = FALSE, runs = 1,
                          na_action = "fail", min_takers = 5, prob_mutation_type1 = NULL) {
  renamed_arguments(c(prob_mutation_type1 = "prob_type1"))
  cocktail_size_moved("node_column")
  checked <- pwp_inputs(patients, tree, context, node_column, outcome_column, id_column,
                        na_action, min_takers)
  info <- checked$info
  pat <- checked$pat
  patients <- checked$patients
  context <- checked$context
  p <- check_ga_settings(population_size, epochs, mutation_rate, prob_type1, crossover_rate,
                         elite_count, tournament_size, alpha, diversity, verbose)
  seeds <- check_seed_population(seed_population, info, p$population_size)
  seed <- check_seed(seed)
  runs <- check_count(runs, "runs", min = 1)
  cocktail_size <- check_reported_size(cocktail_size, info)
  if (runs > 1) {
    return(ga_runs(pwp_ga_search, search_arguments(pwp_ga_search, environment()), runs,
                   list(cocktail_size = cocktail_size)))
  }
  res <- run_genetic_algorithm_pwp_cpp(pat$data, pat$node_column, pat$outcome_column,
                                       pat$id_column, info$df, "depth", NULL, name_column(info),
                                       context, tree_rows(seeds), p$population_size, p$epochs,
                                       p$mutation_rate, p$prob_type1,
                                       p$crossover_rate, p$elite_count, p$tournament_size,
                                       p$alpha, p$diversity, if (is.null(seed)) -1L else seed,
                                       p$verbose)
  attr(res, "cocktail_size") <- cocktail_size
  search_warnings(new_mirvane_result(res, "mirvane_ga", info, pat, "pwp_rao", context))
}

# ---------------------------------------------------------------------------

name_column <- function(info) if (is.null(info$names)) NULL else "name"

check_max_score <- function(max_score) {
  # Ten bins per unit must stay indexable by a 32-bit int.
  check_number(max_score, "max_score", 0, 214748364.6, lower_open = TRUE)
}

check_mcmc_settings <- function(info, cocktail_size, epochs, burn_in, temperature,
                                n, prob_type1, beta, max_score) {
  cocktail_size <- check_cocktail_size(cocktail_size, info)
  epochs <- check_count(epochs, "epochs", min = 1)
  burn_in <- check_count(burn_in, "burn_in")
  if (burn_in >= epochs) stop("`burn_in` must be smaller than `epochs`.", call. = FALSE)
  if (!identical(temperature, "auto")) {
    temperature <- check_number(temperature, "temperature", 0, Inf, lower_open = TRUE)
  }
  list(cocktail_size = cocktail_size, epochs = epochs, burn_in = burn_in,
       temperature = temperature,
       n = check_count(n, "n"),
       prob_type1 = check_number(prob_type1, "prob_type1", 0, 1, lower_open = TRUE),
       beta = check_count(beta, "beta"),
       max_score = check_max_score(max_score))
}

# The type-1 proposal of the MCMC searches.
check_proposal <- function(proposal) {
  if (identical(proposal, c("data", "uniform"))) return("data")
  if (!is.character(proposal) || length(proposal) != 1 || !proposal %in% c("data", "uniform")) {
    stop('`proposal` must be "data" or "uniform".', call. = FALSE)
  }
  proposal
}

# Starting combinations of the MCMC chains: NULL, or a list of 0-based node
# vectors of `cocktail_size` distinct nodes, at most one per chain (the
# chains recycle them).
check_start <- function(start, info, cocktail_size, chains) {
  if (is.null(start)) return(NULL)
  starts <- resolve_combinations(start, info, "start")
  if (length(starts) == 0) stop("`start` must hold at least one combination.", call. = FALSE)
  if (length(starts) > chains) {
    stop(sprintf("`start` has %d combinations, more than `chains` (%g).", length(starts),
                 chains), call. = FALSE)
  }
  for (i in seq_along(starts)) {
    nodes <- starts[[i]]
    if (length(nodes) != cocktail_size || anyDuplicated(nodes)) {
      stop(sprintf("`start[[%d]]` must hold %g distinct classes (`cocktail_size`).", i,
                   cocktail_size), call. = FALSE)
    }
  }
  starts
}

check_ga_settings <- function(population_size, epochs, mutation_rate, prob_type1,
                              crossover_rate, elite_count, tournament_size, alpha, diversity,
                              verbose) {
  population_size <- check_count(population_size, "population_size", min = 2)
  elite_count <- check_count(elite_count, "elite_count")
  if (elite_count >= population_size) {
    stop("`elite_count` must be smaller than `population_size`.", call. = FALSE)
  }
  tournament_size <- check_count(tournament_size, "tournament_size", min = 1)
  if (tournament_size > population_size) {
    stop("`tournament_size` must not exceed `population_size`.", call. = FALSE)
  }
  list(population_size = population_size, epochs = check_count(epochs, "epochs", min = 1),
       mutation_rate = check_number(mutation_rate, "mutation_rate", 0, 1),
       prob_type1 = check_number(prob_type1, "prob_type1", 0, 1),
       crossover_rate = check_number(crossover_rate, "crossover_rate", 0, 1),
       elite_count = elite_count, tournament_size = tournament_size,
       alpha = check_number(alpha, "alpha"),
       diversity = check_flag(diversity, "diversity"), verbose = check_flag(verbose, "verbose"))
}

# Seed combinations as the engines take them: valid ones only, 0-based nodes.
check_seed_population <- function(seed_population, info, population_size) {
  if (is.null(seed_population)) return(NULL)
  seeds <- resolve_combinations(seed_population, info, "seed_population")
  if (length(seeds) > population_size) {
    stop(sprintf("`seed_population` has %d combinations, more than `population_size` (%g).",
                 length(seeds), population_size), call. = FALSE)
  }
  valid <- valid_combinations(seeds, info)
  if (!all(valid)) {
    warning(sprintf(paste0("`seed_population` elements %s were left out: a combination needs ",
                           "distinct classes, none inside the subtree of another."),
                    format_values(which(!valid))), call. = FALSE)
  }
  seeds[valid]
}

check_context <- function(context, patients, status_column = NULL) {
  if (is.null(context)) {
    return(pwp_context(patients, status = if (is.null(status_column)) "status" else status_column))
  }
  n_rows <- nrow(patients)
  required <- c("time", "status", "strata", "risk", "x", "nuisance_variance")
  if (!is.list(context) || is.null(names(context))) {
    stop("`context` must be a named list; see pwp_context().", call. = FALSE)
  }
  missing <- setdiff(required, names(context))
  if (length(missing) > 0) {
    stop(sprintf("`context` lacks the elements %s; see pwp_context().", format_values(missing)),
         call. = FALSE)
  }
  # "start" is optional: present for (start, stop] intervals, else gap time.
  keys <- c("time", if (!is.null(context[["start"]])) "start", "status", "strata", "risk")
  for (key in keys) {
    if (length(context[[key]]) != n_rows) {
      stop(sprintf("`context$%s` has length %d; `patients` has %d rows.", key,
                   length(context[[key]]), n_rows), call. = FALSE)
    }
  }
  check_context_rows(context, patients)
  context
}

# A context from pwp_context() keeps the columns it was built from; when
# `patients` has them too, they must agree row by row, or the context's times,
# strata and risks would be scored against other rows' drugs.
check_context_rows <- function(context, patients) {
  rows <- context$rows
  if (!is.data.frame(rows)) return(invisible(TRUE))
  shared <- intersect(names(rows), names(patients))
  if (length(shared) == 0) return(invisible(TRUE))
  differ <- vapply(shared, function(column) {
    a <- rows[[column]]
    b <- patients[[column]]
    if (is.factor(a) || is.factor(b) || is.character(a) || is.character(b)) {
      a <- as.character(a)
      b <- as.character(b)
    }
    !identical(unname(a), unname(b)) && !isTRUE(all.equal(unname(a), unname(b)))
  }, logical(1))
  if (any(differ)) {
    first <- shared[differ][1]
    a <- as.character(rows[[first]])
    b <- as.character(patients[[first]])
    at <- which(!(a == b) | is.na(a) != is.na(b))[1]
    stop(sprintf(paste0("`context` does not belong to the rows of `patients`: column%s %s ",
                        "differ%s (first at row %d). Was the table re-sorted or filtered after ",
                        "pwp_context()? Build the context from the table you search."),
                 if (sum(differ) > 1) "s" else "", format_values(shared[differ]),
                 if (sum(differ) > 1) "" else "s", at), call. = FALSE)
  }
  invisible(TRUE)
}

# Default histogram cap: the largest score the data can reach, rounded up to
# the bin width and bounded so that the histograms stay small.
default_max_score <- function(pat, score_type, context = NULL) {
  y <- pat$data[[pat$outcome_column]]
  n <- length(y)
  bound <- switch(score_type,
    hypergeometric = count_score_bound(n, sum(is.na(y) | y != 0), score_type),
    relative_risk = count_score_bound(n, 0, score_type),
    wilcoxon = {
      ids <- length(unique(pat$data[[pat$id_column]]))
      a <- seq_len(max(ids - 1, 1))
      # Untied ranks; ties can raise z, hence the factor 2.
      z <- sqrt(3 * a * (ids - a) / (ids + 1))
      2 * max(-stats::pnorm(-z, log.p = TRUE) / sqrt(a))
    },
    composite = max(c(y[is.finite(y)], 0)),
    residuals = if (any(is.finite(y))) diff(range(y[is.finite(y)])) else 0,
    pwp_rao = {
      risk <- context$risk
      sqrt(sum(context$status == 1) * n * max(risk) / min(risk))
    },
    100)
  clamp_max_score(bound)
}

# The largest binary score of a table of `n` rows with `events` events.
count_score_bound <- function(n, events, score_type) {
  if (identical(score_type, "hypergeometric")) {
    # -log P(X >= k) is smallest for the urn drawn exactly: 1 / choose(N, n).
    lchoose(n, min(events, n %/% 2))
  } else n
}

# The cap of an exact pair distribution: NULL is NA for the native routines,
# which then set it just above the largest pair score (rounded as
# clamp_max_score() rounds the bounds), so that no pair is capped.
pair_cap <- function(max_score) {
  if (is.null(max_score)) NA_real_ else check_max_score(max_score)
}

clamp_max_score <- function(bound) {
  if (!is.finite(bound)) bound <- 1e5
  min(max(ceiling(bound * 10) / 10 + 0.1, 1), 1e5)
}

# Runs the sampler, first choosing the temperature from pilot runs when asked.
run_mcmc_with_temperature <- function(run, p, trace, verbose, info, pat, score_type,
                                      context = NULL) {
  choice <- NULL
  if (identical(p$temperature, "auto")) {
    choice <- choose_temperature(function(temperature) {
      run(min(p$epochs, 1000), 0, temperature, 1, FALSE, FALSE)$statistics$acceptance_rate
    })
    p$temperature <- choice$temperature
  }
  res <- run(p$epochs, p$burn_in, p$temperature, p$n, trace, verbose)
  if (!is.null(choice)) res$temperature_choice <- choice
  new_mirvane_result(res, "mirvane_mcmc", info, pat, score_type, context)
}

acceptance_target <- c(0.2, 0.5)

# Pilot runs: scale the temperature by 4 until the acceptance rate crosses the
# target range, then halve the (log) interval until it lands inside.
choose_temperature <- function(acceptance_at, start = 1, lower = 1e-4, upper = 1e6) {
  pilots <- data.frame(temperature = numeric(0), acceptance = numeric(0))
  try_at <- function(temperature) {
    rate <- acceptance_at(temperature)
    pilots[nrow(pilots) + 1, ] <<- c(temperature, rate)
    rate
  }
  inside <- function(rate) rate >= acceptance_target[1] && rate <= acceptance_target[2]
  t <- start
  rate <- try_at(t)
  lo <- NULL
  hi <- NULL
  while (!inside(rate)) {
    if (rate < acceptance_target[1]) lo <- t else hi <- t
    if (!is.null(lo) && !is.null(hi)) break
    t <- if (is.null(hi)) t * 4 else t / 4
    if (t > upper || t < lower) break
    rate <- try_at(t)
  }
  steps <- 0
  while (!inside(rate) && !is.null(lo) && !is.null(hi) && steps < 8) {
    t <- sqrt(lo * hi)
    rate <- try_at(t)
    if (rate < acceptance_target[1]) lo <- t else if (rate > acceptance_target[2]) hi <- t
    steps <- steps + 1
  }
  best <- which.min(abs(pilots$acceptance - mean(acceptance_target)))
  list(temperature = pilots$temperature[best], acceptance = pilots$acceptance[best],
       target = acceptance_target, pilots = pilots)
}
