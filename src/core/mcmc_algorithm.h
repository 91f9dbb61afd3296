// Metropolis-Hastings search over combinations of a fixed size, with recorders
// for the best states, score histograms and an importance-weighted estimate of
// the score distribution under a uniform choice of observed combinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/host.h"
#include "core/patient_data.h"
#include "core/pwp_score_context.h"
#include "core/random_draws.h"
#include "core/row_index.h"
#include "core/score_functions.h"
#include "core/solution.h"

namespace mirvane {

struct MCMCParams {
  std::uint64_t epochs = 10000;
  double temperature = 1.0;
  std::uint64_t n_results = 10;
  std::uint64_t cocktail_size = 3;
  double prob_type1 = 0.5;
  std::uint64_t beta = 5;
  double max_score = 100.0;
  ScoreType score_type = HYPERGEOMETRIC;
  bool verbose = false;
  std::int32_t seed = -1;
  std::uint64_t burn_in = 0;
  bool trace = false;

  // The sampler's own checks, against a tree of `tree_nodes` nodes; fails with
  // the message of the first one broken. Also refuses histogram and trace
  // sizes the machine cannot hold.
  void validate(std::size_t tree_nodes) const;
  // Number of score-histogram bins: one per 0.1 up to max_score, plus the
  // bin of scores at the cap.
  std::size_t histogram_bins() const;
};

// How type-1 moves draw their combination.
enum class Type1Proposal {
  // Any combination of distinct tree nodes, uniformly.
  UNIFORM,
  // A uniform sub-combination of the closure (nodes and their ancestors) of a
  // row drawn uniformly among the rows whose closure is large enough; only
  // combinations some row takes can come out.
  DATA
};

// Choices beyond the parameter record; the defaults give the plain sampler,
// draw for draw.
struct MCMCOptions {
  Type1Proposal proposal = Type1Proposal::UNIFORM;
  // Starting combination (zero-based nodes); none: search the rows for one.
  std::optional<std::vector<int>> initial_state;
};

// A reference distribution as reported: one row per histogram bin with its
// score interval, probability, cumulative and upper-tail probability.
// Without samples (`estimated` false) the probability columns and the
// effective sample size are undefined.
struct ReferenceTable {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> probability;
  std::vector<double> cdf;
  std::vector<double> upper_tail;
  bool estimated = false;
  double weight_ess = 0.0;
  std::uint64_t n_samples = 0;
};

// Weighted score histogram. Weights are kept relative to the smallest weighting
// score seen (`shift`), so every weight stays in (0, 1].
struct UniformReference {
  std::vector<double> weights;
  double shift = 0.0;
  double weight_sum = 0.0;
  double weight_square_sum = 0.0;
  std::uint64_t n_samples = 0;

  void add(std::size_t bin, double y, double temperature);
  // Self-normalised probabilities per bin, their running sums both ways and
  // the Kish effective sample size of the weights (clamped to [1, n_samples]).
  ReferenceTable table(double max_score) const;
};

struct MCMCResults {
  std::vector<std::uint64_t> score_distribution;
  std::vector<std::uint64_t> score_distribution_filtered;
  std::vector<double> outstanding_scores;
  UniformReference uniform_reference;
  UniformReference uniform_reference_filtered;
  std::vector<double> trace_scores;
  std::vector<std::uint64_t> trace_covered;
  std::vector<std::vector<int>> trace_solutions;
  bool exact = false;
  std::vector<std::vector<int>> top_solutions;
  std::vector<double> top_scores;
  std::vector<std::vector<int>> top_solutions_filtered;
  std::vector<double> top_scores_filtered;
  std::uint64_t total_iterations = 0;
  std::uint64_t accepted_moves = 0;
  std::uint64_t rejected_moves = 0;
  std::uint64_t proposals_not_in_population = 0;
  std::uint64_t type1_moves = 0;
  std::uint64_t type2_moves = 0;
  std::uint64_t type1_accepted = 0;
  std::uint64_t type2_accepted = 0;
  std::uint64_t type1_in_population = 0;
  std::uint64_t type2_in_population = 0;
  std::uint64_t cocktail_size = 0;
  // The chain's first state and, with the data proposal, the number of rows
  // whose closure can give a type-1 proposal.
  std::vector<int> initial_state;
  std::uint64_t eligible_rows = 0;

  // accepted_moves / total_iterations; none for an enumeration or an empty run.
  std::optional<double> acceptance_rate() const;
};

// Results with empty histograms sized for `params`.
MCMCResults empty_results(const MCMCParams& params);

// A score as the histograms take it: capped at params.max_score; fails on a
// NaN or negative score.
double cap_score(const MCMCParams& params, double x);

// Adds a (capped) score of a combination with `covered` takers to the
// histograms; `flat`: every combination weighs alike (an enumeration).
void record_score(MCMCResults& results, const MCMCParams& params, double x, std::uint64_t covered,
                  bool flat);

// The cap of an exact pair distribution chosen from its pairs: just above the
// largest score, rounded up to 0.1, at least 1 and at most 100000 (the rounding
// the R side applies to its score bounds), so that no pair is capped and the
// histograms end where the pairs do.
double cap_above_largest(double largest);

// Records an enumeration's pair scores, in pair order, into the histograms of
// an exact distribution. With a fixed cap each score is recorded at once; with
// `cap_at_largest` the scores are kept until finish(), which first sets
// params.max_score to cap_above_largest() of them: the histograms are then
// those a run with that cap would have recorded.
class PairScoreRecorder {
 public:
  PairScoreRecorder(MCMCParams& params, bool cap_at_largest);
  // Fails on a NaN or negative score, as cap_score() does.
  void add(double score, std::uint64_t takers);
  MCMCResults finish(Host& host);

 private:
  MCMCParams& params_;
  bool cap_at_largest_;
  MCMCResults results_;
  std::vector<double> scores_;
  std::vector<std::uint64_t> takers_;
  double largest_ = 0.0;
};

// Binary scores (hypergeometric, relative risk) of pairs from their taker and
// event counts among n_rows rows with n_events events. Many pairs share their
// counts, so each count pair is scored once: small taker counts in a
// triangular table, the rest in a map (row counts fit in 32 bits, so the two
// make one key).
class PairCountScorer {
 public:
  PairCountScorer(ScoreType type, std::uint64_t n_rows, std::uint64_t n_events);
  ScoreResult operator()(std::uint64_t takers, std::uint64_t events);

 private:
  static constexpr std::uint64_t kSmallTakers = 256;
  ScoreType type_;
  std::uint64_t n_rows_, n_events_;
  std::vector<double> small_scores_;
  std::vector<char> small_known_;
  std::unordered_map<std::uint64_t, ScoreResult> large_;
};

// The exact distribution of every observed pair's binary score from the pairs'
// counts (in pair order), as MCMCAlgorithm::true_size2_distribution() records
// it from a table: for counts summed over parts of a table counted apart.
// With `cap_at_largest`, params.max_score is set as PairScoreRecorder does.
MCMCResults pair_count_distribution(MCMCParams& params, std::size_t tree_nodes,
                                    std::uint64_t n_rows, std::uint64_t n_events,
                                    const PairBlock& pairs, Host& host,
                                    bool cap_at_largest = false);

template <typename T>
class MCMCAlgorithm {
 public:
  using Move = std::pair<int, int>;
  using ScoredNodes = std::pair<double, std::vector<int>>;

  // Orders a pair before another when its score is greater, so a priority
  // queue keeps the smallest score on top.
  struct SolutionComparator {
    bool operator()(const ScoredNodes& a, const ScoredNodes& b) const {
      return a.first > b.first;
    }
  };
  using TopHeap = std::priority_queue<ScoredNodes, std::vector<ScoredNodes>, SolutionComparator>;

  // The table, the context (may be null) and the host must outlive the sampler.
  MCMCAlgorithm(const PatientData<T>& data, const MCMCParams& params,
                const PWPScoreContext* pwp_context, Host& host,
                MCMCOptions options = MCMCOptions());
  ~MCMCAlgorithm();
  MCMCAlgorithm(const MCMCAlgorithm&) = delete;
  MCMCAlgorithm& operator=(const MCMCAlgorithm&) = delete;

  MCMCResults run();
  // Every observed pair once; with `cap_at_largest` the cap is chosen from
  // the pairs (PairScoreRecorder) and parameters() reports it.
  MCMCResults true_size2_distribution(bool cap_at_largest = false);
  const MCMCResults& get_results() const { return results; }
  const MCMCParams& parameters() const { return params; }

  Solution initial_solution();
  Solution propose_type1_mutation();
  // The caller's starting combination once checked: the right size, distinct
  // nodes of the tree, taken by some row.
  Solution given_initial_solution(const std::vector<int>& nodes) const;
  std::vector<Move> local_moves(const Solution& s) const;
  bool is_in_population(const Solution& s) const;
  ScoreResult compute_score(const Solution& s) const;
  double capped_score(double x) const;
  double compute_acceptance_probability_type1(double current, double proposed) const;
  double compute_acceptance_probability_type2(double current, double proposed,
                                              std::uint64_t n_forward,
                                              std::uint64_t n_reverse) const;
  void update_top_solutions(const Solution& solution, double x, int covered);
  void update_score_distribution(double x, std::uint64_t covered, bool flat);
  void finalize_results();

 private:
  struct RowProposal;

  // One Metropolis-Hastings step of each kind from the current state.
  void propose_type1();
  void propose_type1_from_rows();
  void propose_type2();
  // Accepts a scored proposal when `acceptance` exceeds one uniform draw;
  // true when it did.
  bool accept_or_reject(Solution& proposal, const ScoreResult& scored, double score,
                        double acceptance, std::uint64_t& accepted_of_type);
  // Adds the current state to the histograms, top lists and trace.
  void record_state();
  void poll(std::uint64_t done, std::uint64_t total);
  void print_statistics() const;

  const PatientData<T>* data;
  const PWPScoreContext* pwp_context;
  MCMCParams params;
  MCMCOptions options;
  Host* host;
  // Children lists for the tree moves, built once.
  TreeLinks links;
  Engine rng;
  MCMCResults results;
  TopHeap top_heap;
  TopHeap filtered_top_heap;
  double top_min = 0.0;
  double filtered_top_min = 0.0;
  // The chain's state while run() is going.
  Solution current{0};
  double current_score = 0.0;
  std::uint64_t current_covered = 0;
  // The data proposal's row table (null with the uniform proposal).
  std::unique_ptr<RowProposal> rows;
  // log of the data proposal's probability of the current state, up to the
  // constant shared by all states; NaN until computed for this state.
  double current_log_q = 0.0;
};

extern template class MCMCAlgorithm<int>;
extern template class MCMCAlgorithm<double>;

}  // namespace mirvane
