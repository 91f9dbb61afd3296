// Glue: the native table behind a prepared patient table's handle.
#pragma once

#include <Rcpp.h>

#include "core/patient_data.h"

// The 0/1 table of a prepared-table handle; an R error for another handle, an
// emptied one or a continuous outcome.
const mirvane::PatientData<int>& prepared_binary_table(SEXP handle);
