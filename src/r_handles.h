// Handles: R external pointers that own one library object. Each handle carries
// a kind tag (an R symbol in the pointer's tag slot), so a handle of one kind is
// never read as an object of another.
#pragma once

#include <Rcpp.h>

#include <string>

enum class HandleKind { tree, patient_data_int, patient_data_double, solution };

// Tag symbol name and human-readable name of each kind.
const char* handle_tag(HandleKind kind);
const char* handle_kind_label(HandleKind kind);

// Wraps `object` (allocated with new) in a handle of `kind`. `keep_alive` is
// stored as the pointer's protected value, so it lives as long as the handle.
// The handle owns `object` and deletes it when R collects the pointer.
template <typename T>
SEXP make_handle(T* object, HandleKind kind, SEXP keep_alive = R_NilValue) {
  Rcpp::XPtr<T> handle(object, true, Rf_install(handle_tag(kind)), keep_alive);
  return handle;
}

// Checks that `handle` is a live external pointer of `kind`: "Expecting an
// external pointer: [type=%s].", then "external pointer is not valid", then the
// kind check. Returns the address.
void* decode_handle_address(SEXP handle, HandleKind kind);

template <typename T>
T& decode_handle(SEXP handle, HandleKind kind) {
  return *static_cast<T*>(decode_handle_address(handle, kind));
}

// The kind of a live handle, for routines that accept several kinds.
HandleKind handle_kind_of(SEXP handle);
