// Decoding of arguments shared by several entry points: column selection in
// data frames, the target type, optional seeds and count arguments.
#pragma once

#include <Rcpp.h>

#include <string>
#include <vector>

#include "core/tree_structure.h"

// Column of `df` named by the first element of the character vector `name`
// (first exact match). Fails with Rcpp::index_out_of_bounds when the data frame
// has no names or no column of that name.
SEXP column_by_name(const Rcpp::DataFrame& df, SEXP name);

// Column of `df` at the 1-based `position`. A position outside the columns
// raises R's out-of-bounds warning and then fails without reading the frame.
SEXP column_by_position(const Rcpp::DataFrame& df, int position);

// Column chosen by a name (character) or a 1-based position (integer or
// double); any other selector type fails with `bad_selector_message`, or, when
// that is null, is read as a single int and taken as a position.
SEXP select_column(const Rcpp::DataFrame& df, SEXP selector, const char* bad_selector_message);

// Single values and vectors of routine arguments. They accept what Rcpp's
// conversions accept and fail with Rcpp's messages ("Expecting a single value:
// [extent=0].", "Not compatible with requested type: [type=character;
// target=integer]."), but every coercion that can warn (doubles outside the int
// range, complex values with an imaginary part) is done here: R's own coercion
// would raise the warning from a frame where options(warn = 2) turns it into
// an error that jumps over the C++ frames already built.
int read_single_int(SEXP value);
double read_single_double(SEXP value);
bool read_single_bool(SEXP value);
std::string read_single_string(SEXP value);
Rcpp::IntegerVector read_int_vector(SEXP values);

// The values of an R vector as doubles (complex values keep their real part,
// with R's warning when an imaginary part is dropped).
std::vector<double> read_double_values(SEXP values);

// A list or data frame argument; other values are converted by R's as.list or
// as.data.frame, whose errors and warnings unwind the C++ stack.
Rcpp::List read_list(SEXP value);
Rcpp::DataFrame read_data_frame(SEXP value);

// The values of an R vector as ints, by R's integer coercion: doubles truncated
// toward zero, NA/NaN and doubles outside the int range become NA; character and
// other non-numeric types fail with Rcpp's "Not compatible" message. Doubles and
// complex values are converted here rather than by R so that the coercion
// warnings cannot jump over C++ frames.
std::vector<int> read_int_values(SEXP values);

// Target/id column of `df`: a character selector names the column, an integer
// or double selector is its 1-based position; other selectors fail with "Column
// must be specified as a string or integer". V is int or double.
template <typename V>
std::vector<V> get_column_vector(const Rcpp::DataFrame& df, SEXP selector);

// True when the target column must be read as double (continuous outcome).
bool detect_target_type(const Rcpp::DataFrame& patient_data, SEXP target_column);

// One combination's node indices as given by the caller, shifted from
// `index_base` (0 or 1, else "index_base must be 0 or 1.") to 0-based. NA stays
// NA (the smallest int, never shifted), so range checks refuse it.
std::vector<int> read_node_indices(SEXP values, int index_base);

// A list of combinations of 0-based node indices checked against `tree`: the
// decoder of the package's own routines. A value that is NA or not a node of
// the tree fails with "<argument>[[i]] holds <value>, which is not a node of
// the tree (0-based node indices 0 to <n - 1>)." The nodes are kept as given
// (not sorted, repeats kept).
std::vector<std::vector<int>> read_tree_combinations(const Rcpp::List& combinations,
                                                     const mirvane::tree_structure& tree,
                                                     const char* argument);

// A data frame of the given named columns of equal length, with compact row
// names (what R's data.frame() would build, without the copies).
Rcpp::List compact_data_frame(Rcpp::List columns);

// `value` when it is a whole number from `lower` to `upper`; otherwise fails
// with "<name> must be a whole number between <range>." (`range` spells the
// bounds, as "1 and 1e8").
double check_whole_number(double value, const char* name, double lower, double upper,
                          const char* range);

// The seed of permutation draws, one int: NA, like any negative value, asks
// for a random seed (-1).
int read_draw_seed(SEXP seed);

// -1 for NULL, otherwise a whole number in [0, 2147483647].
int parse_optional_seed(SEXP seed);

// A finite whole number in [0, 2147483647] as an unsigned 64-bit count.
unsigned long long mcmc_count(double value, const char* name);
