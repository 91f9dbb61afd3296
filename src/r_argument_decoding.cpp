/*
 * Converts R values into C++ ones and refuses bad input by throwing, so that C++ objects are
 * unwound. Two readers, for ints and for doubles, carry the coercion rules, and the single-value,
 * column, node and seed decoders build on them. Column access goes through one selector that picks
 * by name or by position. Missing integers keep R's NA value, the smallest int, so later steps
 * must test for it before doing arithmetic or lean on a range check that refuses negatives.
 */
#include "r_argument_decoding.h"

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include "r_host.h"

using namespace mirvane;

SEXP column_by_name(const Rcpp::DataFrame& df, SEXP name) {
  if (Rf_length(name) < 1) {
    Rcpp::stop("A column name must be a character value of length 1.");
  }
  SEXP names = Rf_getAttrib(df, R_NamesSymbol);
  if (Rf_isNull(names)) {
    throw Rcpp::index_out_of_bounds("Object was created without names.");
  }
  const std::string wanted = Rcpp::as<std::string>(STRING_ELT(name, 0));
  const R_xlen_t n = Rf_xlength(df);
  for (R_xlen_t i = 0; i < n; ++i) {
    // Names are compared byte for byte, with no re-encoding and no partial matching as R's $ would
    // do.
    if (wanted == CHAR(STRING_ELT(names, i))) return VECTOR_ELT(df, i);
  }
  throw Rcpp::index_out_of_bounds("Index out of bounds: [index='%s'].", wanted);
}

SEXP column_by_position(const Rcpp::DataFrame& df, int position) {
  const R_xlen_t n = Rf_xlength(df);
  // NA is the smallest int, so the lower bound refuses it as well.
  if (position < 1 || position > n) {
    // Widened before subtracting, since NA - 1 would overflow an int.
    const long long zero_based = static_cast<long long>(position) - 1;
    raise_r_warning("subscript out of bounds (index " + std::to_string(zero_based) +
                    " >= vector size " + std::to_string(static_cast<long long>(n)) + ")");
    Rcpp::stop("Column position %d is outside the %d columns of the data frame.", position,
               static_cast<int>(n));
  }
  return VECTOR_ELT(df, position - 1);
}

namespace {
// R's integer coercion of one double: truncation toward zero, NaN gives NA,
// values outside the int range give NA and set `out_of_range`.
int int_from_double(double v, bool& out_of_range) {
  // Tested first because NaN fails both comparisons below and would reach the cast, which is
  // undefined for it.
  if (std::isnan(v)) return NA_INTEGER;
  // The upper limit is one past the largest int, so 2147483647.5 still truncates to 2147483647.
  // The lower limit is itself excluded because -2147483648 is the value R uses for NA.
  if (v >= 2147483648.0 || v <= -2147483648.0) {
    out_of_range = true;
    return NA_INTEGER;
  }
  return static_cast<int>(v);
}

// The readers below take element [0] of a converted vector, which does not exist for an empty
// value, so the length is settled first.
void check_single(SEXP value) {
  if (Rf_length(value) != 1) {
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", Rf_length(value));
  }
}

const char* const kImaginaryWarning = "imaginary parts discarded in coercion";
}  // namespace

int read_single_int(SEXP value) {
  check_single(value);
  const int type = TYPEOF(value);
  if (type == REALSXP || type == CPLXSXP) return read_int_values(value)[0];
  return Rcpp::as<int>(value);  // logical, raw and integer values convert without warnings
}

double read_single_double(SEXP value) {
  check_single(value);
  if (TYPEOF(value) == CPLXSXP) return read_double_values(value)[0];
  return Rcpp::as<double>(value);
}

bool read_single_bool(SEXP value) {
  // No conversion to logical warns, so Rcpp's own path is safe.
  return Rcpp::as<bool>(value);
}

std::string read_single_string(SEXP value) {
  // Only a character value of length 1 passes Rcpp's check; nothing is coerced.
  return Rcpp::as<std::string>(value);
}

Rcpp::IntegerVector read_int_vector(SEXP values) {
  // An integer vector is wrapped, not copied: writing to the result would change the caller's R
  // object. Other types come back as a fresh vector.
  if (TYPEOF(values) == INTSXP) return Rcpp::IntegerVector(values);
  const std::vector<int> converted = read_int_values(values);
  return Rcpp::IntegerVector(converted.begin(), converted.end());
}

std::vector<double> read_double_values(SEXP values) {
  if (TYPEOF(values) != CPLXSXP) {
    const Rcpp::NumericVector converted = Rcpp::as<Rcpp::NumericVector>(values);
    return std::vector<double>(converted.begin(), converted.end());
  }
  const R_xlen_t n = Rf_xlength(values);
  std::vector<double> out(static_cast<std::size_t>(n));
  bool imaginary_dropped = false;
  const Rcomplex* x = COMPLEX(values);
  for (R_xlen_t i = 0; i < n; ++i) {
    // A NaN in either part makes the whole element NA, and its imaginary part then does not count
    // as dropped.
    if (std::isnan(x[i].r) || std::isnan(x[i].i)) {
      out[i] = NA_REAL;
      continue;
    }
    if (x[i].i != 0) imaginary_dropped = true;
    out[i] = x[i].r;
  }
  // Raised after the loop, so a vector gives one warning however many elements lost an imaginary
  // part.
  if (imaginary_dropped) raise_r_warning(kImaginaryWarning);
  return out;
}

Rcpp::List read_list(SEXP value) { return Rcpp::List(value); }

Rcpp::DataFrame read_data_frame(SEXP value) { return Rcpp::DataFrame(value); }

std::vector<int> read_int_values(SEXP values) {
  const int type = TYPEOF(values);
  // Integer, logical, raw and character input takes Rcpp's route; only doubles and complex values
  // need the conversion below.
  if (type != REALSXP && type != CPLXSXP) {
    Rcpp::IntegerVector converted = Rcpp::as<Rcpp::IntegerVector>(values);
    return std::vector<int>(converted.begin(), converted.end());
  }
  const R_xlen_t n = Rf_xlength(values);
  std::vector<int> out(static_cast<std::size_t>(n));
  bool out_of_range = false;
  bool imaginary_dropped = false;
  if (type == REALSXP) {
    const double* x = REAL(values);
    for (R_xlen_t i = 0; i < n; ++i) out[i] = int_from_double(x[i], out_of_range);
  } else {
    const Rcomplex* x = COMPLEX(values);
    for (R_xlen_t i = 0; i < n; ++i) {
      if (std::isnan(x[i].r) || std::isnan(x[i].i)) {
        out[i] = NA_INTEGER;
        continue;
      }
      out[i] = int_from_double(x[i].r, out_of_range);
      // An element that became NA for being out of range lost more than its imaginary part, so
      // 3e9+2i sets off only the range warning.
      if (out[i] != NA_INTEGER && x[i].i != 0) imaginary_dropped = true;
    }
  }
  if (out_of_range) raise_r_warning("NAs introduced by coercion to integer range");
  if (imaginary_dropped) raise_r_warning(kImaginaryWarning);
  return out;
}

SEXP select_column(const Rcpp::DataFrame& df, SEXP selector, const char* bad_selector_message) {
  switch (TYPEOF(selector)) {
    case STRSXP:
      return column_by_name(df, selector);
    case INTSXP:
    case REALSXP:
      return column_by_position(df, read_single_int(selector));
    // With no message given, a logical TRUE is read as 1 and picks the first column.
    default:
      if (bad_selector_message != nullptr) Rcpp::stop(bad_selector_message);
      return column_by_position(df, read_single_int(selector));
  }
}

// The element type picks the reader at compile time: int truncates doubles and may introduce NAs,
// while any other type goes through the double reader.
template <typename V>
std::vector<V> get_column_vector(const Rcpp::DataFrame& df, SEXP selector) {
  SEXP column = select_column(df, selector, "Column must be specified as a string or integer");
  if constexpr (std::is_same<V, int>::value) {
    return read_int_values(column);
  } else {
    return read_double_values(column);
  }
}

// The template's body lives in this source file, so callers can link only against the types
// instantiated here; a new type needs its own line.
template std::vector<int> get_column_vector<int>(const Rcpp::DataFrame&, SEXP);
template std::vector<double> get_column_vector<double>(const Rcpp::DataFrame&, SEXP);

namespace {
constexpr double kMaxInt = 2147483647.0;

// NaN and infinities fail the first comparison, and the floor test refuses fractions such as 2.5.
// A value that passes converts to int without loss.
bool is_count_value(double value) {
  return std::fabs(value) <= std::numeric_limits<double>::max() && value >= 0 &&
         value <= kMaxInt && value == std::floor(value);
}
}  // namespace

// Only a double column can be continuous, and one value other than 0 or 1 is enough: {0, 1, 1}
// gives false, {0, 2} gives true. NA equals neither, so a 0/1 double column holding an NA counts
// as continuous. Integer and logical columns give false whatever they hold.
bool detect_target_type(const Rcpp::DataFrame& patient_data, SEXP target_column) {
  SEXP column = select_column(patient_data, target_column, nullptr);
  if (TYPEOF(column) != REALSXP) return false;
  const double* values = REAL(column);
  const R_xlen_t n = Rf_xlength(column);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (!(values[i] == 0.0 || values[i] == 1.0)) return true;
  }
  return false;
}

std::vector<int> read_node_indices(SEXP values, int index_base) {
  std::vector<int> nodes = read_int_values(values);
  if (index_base < 0 || index_base > 1) Rcpp::stop("index_base must be 0 or 1.");
  if (index_base == 1) {
    for (int& v : nodes) {
      // Subtracting from NA would overflow the smallest int. With base 1, an index of 0 becomes -1
      // and is left for the caller's range check.
      if (v != NA_INTEGER) v -= 1;
    }
  }
  return nodes;
}

std::vector<std::vector<int>> read_tree_combinations(const Rcpp::List& combinations,
                                                     const mirvane::tree_structure& tree,
                                                     const char* argument) {
  std::vector<std::vector<int>> out;
  out.reserve(static_cast<std::size_t>(combinations.size()));
  for (R_xlen_t k = 0; k < combinations.size(); ++k) {
    std::vector<int> nodes = read_int_values(combinations[k]);
    for (int node : nodes) {
      if (node == NA_INTEGER || !tree.contains_node(node)) {
        // The tree test alone would refuse NA as a negative number; it is singled out so that the
        // message says NA and not -2147483648.
        const std::string value = node == NA_INTEGER ? std::string("NA") : std::to_string(node);
        Rcpp::stop("%s[[%d]] holds %s, which is not a node of the tree (0-based node indices 0 "
                   "to %d).",
                   argument, static_cast<int>(k) + 1, value, static_cast<int>(tree.size()) - 1);
      }
    }
    out.push_back(std::move(nodes));
  }
  return out;
}

Rcpp::List compact_data_frame(Rcpp::List columns) {
  const R_xlen_t n = columns.size() == 0 ? 0 : Rf_xlength(columns[0]);
  // The row count is stored negated in an int below, so it has to fit one.
  if (n > INT_MAX) Rcpp::stop("Too many rows for one data frame.");
  // An Rcpp list is a handle to the R object, so these attributes land on the list the caller
  // passed in.
  columns.attr("class") = "data.frame";
  // R's compact form for row names 1 to n is the pair NA, -n; five rows are stored as c(NA, -5).
  columns.attr("row.names") = n == 0 ? Rcpp::IntegerVector(0)
                                     : Rcpp::IntegerVector::create(NA_INTEGER, -static_cast<int>(n));
  return columns;
}

double check_whole_number(double value, const char* name, double lower, double upper,
                          const char* range) {
  // The range test is negated as a whole so that NaN, which fails every comparison, is refused
  // too.
  if (!(value >= lower && value <= upper) || value != std::floor(value)) {
    Rcpp::stop("%s must be a whole number between %s.", name, range);
  }
  return value;
}

// Looser than parse_optional_seed: 3.9 is truncated to 3, and negative values other than NA are
// returned unchanged.
int read_draw_seed(SEXP seed) {
  const int value = read_single_int(seed);
  return value == NA_INTEGER ? -1 : value;
}

int parse_optional_seed(SEXP seed) {
  if (Rf_isNull(seed)) return -1;
  const char* message = "seed must be NULL or one non-negative integer.";
  if (Rf_xlength(seed) != 1) Rcpp::stop(message);
  double value;
  if (TYPEOF(seed) == INTSXP) {
    const int v = INTEGER(seed)[0];
    // Integer NA becomes the double NA, so the shared count test below refuses it together with
    // negatives and fractions.
    value = v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  } else if (TYPEOF(seed) == REALSXP) {
    value = REAL(seed)[0];
  } else {
    // Logical and character seeds end here, even TRUE, which read_single_int would accept as 1.
    Rcpp::stop(message);
  }
  if (!is_count_value(value)) Rcpp::stop(message);
  return static_cast<int>(value);
}

// Takes a double so that NA, fractions and values too large for an int arrive intact and can be
// refused by name.
unsigned long long mcmc_count(double value, const char* name) {
  if (!is_count_value(value)) {
    Rcpp::stop(std::string(name) +
               " must be a non-negative integer no greater than .Machine$integer.max.");
  }
  return static_cast<unsigned long long>(value);
}
