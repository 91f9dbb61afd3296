/*
 * Checks that an R value is a usable handle before its raw address is handed out. Both public
 * lookups first require an external pointer with a non-null address, then compare its tag with the
 * kinds' symbols. Failures leave as C++ exceptions.
 */
#include "r_handles.h"


namespace {
// A kind left out here would be rejected by handle_kind_of() even when its tag is valid.
constexpr HandleKind kAllKinds[] = {HandleKind::tree, HandleKind::patient_data_int,
                                    HandleKind::patient_data_double, HandleKind::solution};

void* live_address(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP) {
    throw Rcpp::not_compatible("Expecting an external pointer: [type=%s].",
                               Rf_type2char(TYPEOF(handle)));
  }
  void* address = R_ExternalPtrAddr(handle);
  // External pointers restored from a saved session come back null.
  if (address == nullptr) Rcpp::stop("external pointer is not valid");
  return address;
}

bool has_tag(SEXP handle, HandleKind kind) {
  // R interns symbols, so comparing pointers is enough.
  return R_ExternalPtrTag(handle) == Rf_install(handle_tag(kind));
}
}  // namespace

const char* handle_tag(HandleKind kind) {
  switch (kind) {
    case HandleKind::tree:
      return "mirvane_tree";
    case HandleKind::patient_data_int:
      return "mirvane_patient_data_int";
    case HandleKind::patient_data_double:
      return "mirvane_patient_data_double";
    case HandleKind::solution:
      return "mirvane_solution";
  }
  return "";
}

const char* handle_kind_label(HandleKind kind) {
  switch (kind) {
    case HandleKind::tree:
      return "a tree handle";
    case HandleKind::patient_data_int:
      return "an integer-target patient-data handle";
    case HandleKind::patient_data_double:
      return "a double-target patient-data handle";
    case HandleKind::solution:
      return "a solution handle";
  }
  return "";
}

HandleKind handle_kind_of(SEXP handle) {
  live_address(handle);
  for (HandleKind kind : kAllKinds) {
    if (has_tag(handle, kind)) return kind;
  }
  Rcpp::stop("The external pointer is not a mirvane handle.");
}

void* decode_handle_address(SEXP handle, HandleKind kind) {
  void* address = live_address(handle);
  if (!has_tag(handle, kind)) {
    // Stops by itself on an unknown tag; a solution passed as a tree gives "Expected a tree handle
    // but got a solution handle."
    const HandleKind actual = handle_kind_of(handle);
    Rcpp::stop("Expected %s but got %s.", handle_kind_label(kind), handle_kind_label(actual));
  }
  return address;
}
