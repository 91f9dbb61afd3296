#' mirvane: drug combinations associated with an outcome in patient data
#'
#' Drug classes form a tree; a patient row takes a combination of classes
#' when it holds each class or one of its descendants. mirvane scores
#' combinations by how strongly taking them goes with the outcome and searches
#' for the best ones.
#'
#' Start with:
#' * building the tree and the patient table: [tree_from_codes()],
#'   [tree_from_parents()], [codes_to_nodes()];
#' * searching: [mcmc_search()] (with a reference distribution of scores),
#'   [ga_search()], and for recurrent events [pwp_mcmc_search()],
#'   [pwp_ga_search()] with a context from [pwp_context()];
#' * the exact reference for pairs: [pair_score_distribution()];
#' * analysing given combinations: [score_combinations()],
#'   [pwp_score_combinations()], [taker_flags()], [combination_takers()],
#'   [combination_dissimilarity()];
#' * the example data: [drug_tree], [drug_patients], [recurrent_events],
#'   [recurrent_context];
#' * the walk-through: `vignette("mirvane")`.
#'
#' Node indices are 0-based pre-order positions in the tree everywhere: in the
#' patient node column, in results and in the combinations you pass.
#'
#' @section Threads:
#' Each patient table gets a node-to-rows index when it is first scored, so a
#' score costs what its takers cost. Work runs in parallel only where one task
#' is large: a long list of combinations in [score_combinations()], the pair
#' count of [pair_score_distribution()] and the permutations of its test. The
#' option `mirvane.threads` caps the threads those passes use
#' (`options(mirvane.threads = 1)`); unset or 0 means the OpenMP runtime's
#' default, lowered to one thread plus the processors that other processes
#' leave idle when the call starts a pass (on Linux, from the kernel's count of
#' runnable threads), so busy cores do not slow a call down. Results never
#' depend on it.
#'
#' @keywords internal
#' @useDynLib mirvane, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
