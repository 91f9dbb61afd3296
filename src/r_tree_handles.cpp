// Handle routines over trees.
#include <Rcpp.h>

#include <memory>

#include "r_argument_decoding.h"
#include "r_core_inputs.h"
#include "r_handles.h"
#include "core/tree_structure.h"

using namespace mirvane;

// [[Rcpp::export]]
SEXP test_create_tree_constructor1(SEXP tree, SEXP depth_column, SEXP upper_bound_column,
                                   SEXP name_column) {
  // The three column arguments go to r_tree_from_frame as they came from R.
  const Rcpp::DataFrame frame = read_data_frame(tree);
  auto object = std::make_unique<tree_structure>(
      r_tree_from_frame(frame, depth_column, upper_bound_column, name_column));
  // The unique_ptr owns the tree until release() passes the raw pointer to make_handle, so a
  // failure while the tree is built leaves nothing behind. The kind given here is the one
  // test_tree_info asks for when it decodes the handle.
  return make_handle(object.release(), HandleKind::tree);
}

// [[Rcpp::export]]
SEXP test_create_tree_constructor2(SEXP depth) {
  const Rcpp::IntegerVector depths = read_int_vector(depth);
  auto object = std::make_unique<tree_structure>(r_tree_from_depths(depths));
  return make_handle(object.release(), HandleKind::tree);
}

// [[Rcpp::export]]
Rcpp::List test_tree_info(SEXP tree) {
  const tree_structure& t = decode_handle<tree_structure>(tree, HandleKind::tree);
  // The vectors are copied into new R vectors, so changing the list in R leaves the tree as it
  // was. The node count goes out as a double because R's integers have only 32 bits.
  Rcpp::List info = Rcpp::List::create(
      Rcpp::Named("max_depth") = t.max_depth, Rcpp::Named("has_names") = t.has_names,
      Rcpp::Named("n_nodes") = static_cast<double>(t.size()),
      Rcpp::Named("depth") = Rcpp::IntegerVector(t.depth.begin(), t.depth.end()),
      Rcpp::Named("upper_bound") =
          Rcpp::IntegerVector(t.upper_bound.begin(), t.upper_bound.end()));
  // A tree without names gives five elements and no "name" entry.
  if (t.has_names) {
    info.push_back(Rcpp::CharacterVector(t.names.begin(), t.names.end()), "name");
  }
  return info;
}
