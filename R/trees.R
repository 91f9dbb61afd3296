# Building the drug-class tree and mapping patients' drug codes onto it.

#' Build a drug-class tree from hierarchical codes
#'
#' Turns a set of hierarchical class codes in which every ancestor's code is a
#' prefix of its descendants' codes (as in the ATC classification: `"N"`,
#' `"N02"`, `"N02A"`, `"N02AA"`, ...) into the tree data frame that every
#' mirvane function takes. The father of a code is the longest other code of
#' the set that is a proper prefix of it; codes without such a prefix are
#' top-level classes. Levels may be skipped: a code whose direct parent level
#' is missing hangs under its nearest present ancestor.
#'
#' @param codes character vector of distinct, non-empty class codes, in any
#'   order.
#' @param names optional character vector of display names, parallel to
#'   `codes`. Without it the codes are used as names.
#' @return A data frame with one row per class in pre-order (the order of the
#'   node indices used everywhere in mirvane: row `i` is node `i - 1`) and the
#'   columns `depth` (1 for top-level classes), `name`, `code` and `parent`
#'   (the father's code, `NA` for top-level classes).
#' @seealso [tree_from_parents()] for other coding schemes, [codes_to_nodes()]
#'   to map patients' codes onto the tree.
#' @examples
#' tree <- tree_from_codes(
#'   c("N", "N02", "N02A", "N05", "N05B", "C", "C10"),
#'   c("Nervous system", "Analgesics", "Opioids", "Psycholeptics",
#'     "Anxiolytics", "Cardiovascular system", "Lipid modifying agents"))
#' tree
#' @export
tree_from_codes <- function(codes, names = NULL) {
  codes <- check_codes(codes, "codes")
  names <- check_names_arg(names, length(codes), "names", "codes")
  if (is.null(names)) names <- codes
  order_codes <- order(codes, method = "radix")
  codes <- codes[order_codes]
  names <- names[order_codes]
  # Sorted in C collation, every code's extensions follow it contiguously, so
  # a stack of open prefixes yields fathers and depths in one pass.
  n <- length(codes)
  parent <- rep(NA_character_, n)
  depth <- integer(n)
  stack <- integer(0)
  for (i in seq_len(n)) {
    while (length(stack) > 0 && !startsWith(codes[i], codes[stack[length(stack)]])) {
      stack <- stack[-length(stack)]
    }
    if (length(stack) > 0) parent[i] <- codes[stack[length(stack)]]
    depth[i] <- length(stack) + 1L
    stack <- c(stack, i)
  }
  data.frame(depth = depth, name = names, code = codes, parent = parent,
             stringsAsFactors = FALSE)
}

#' Build a drug-class tree from a parent-child table
#'
#' For hierarchies whose codes are not prefixes of each other. Each class is
#' listed once with its father; top-level classes have `NA` (or `""`) as
#' father. The classes are put in pre-order, children in the order in which
#' they appear in `child`.
#'
#' @param child vector of distinct class identifiers (character or integer).
#' @param parent vector of the same length: the identifier of each class's
#'   father, `NA` or `""` for a top-level class.
#' @param names optional display names parallel to `child`; without it the
#'   identifiers are used.
#' @return A data frame in pre-order with the columns `depth`, `name`, `code`
#'   (the identifier, as character) and `parent`, as [tree_from_codes()].
#' @examples
#' tree_from_parents(
#'   child = c("opioids", "analgesics", "nervous", "morphine"),
#'   parent = c("analgesics", "nervous", NA, "opioids"))
#' @export
tree_from_parents <- function(child, parent, names = NULL) {
  child <- check_codes(child, "child")
  if (!is.atomic(parent) || length(parent) != length(child)) {
    stop("`parent` must be a vector with one entry per element of `child`.", call. = FALSE)
  }
  parent <- as.character(parent)
  parent[!is.na(parent) & parent == ""] <- NA_character_
  names <- check_names_arg(names, length(child), "names", "child")
  if (is.null(names)) names <- child
  unknown <- setdiff(unique(parent[!is.na(parent)]), child)
  if (length(unknown) > 0) {
    stop("`parent` refers to classes missing from `child`: ",
         format_values(unknown), call. = FALSE)
  }
  parent_index <- match(parent, child)
  children <- split(seq_along(child), factor(parent_index, levels = seq_along(child)))
  roots <- which(is.na(parent_index))
  if (length(roots) == 0) stop("`parent` leaves no top-level class: the table has a cycle.", call. = FALSE)
  ord <- integer(0)
  depth <- integer(0)
  stack <- rev(roots)
  stack_depth <- rep(1L, length(roots))
  while (length(stack) > 0) {
    top <- length(stack)
    node <- stack[top]
    d <- stack_depth[top]
    stack <- stack[-top]
    stack_depth <- stack_depth[-top]
    ord <- c(ord, node)
    depth <- c(depth, d)
    kids <- children[[node]]
    if (length(kids) > 0) {
      stack <- c(stack, rev(kids))
      stack_depth <- c(stack_depth, rep(d + 1L, length(kids)))
    }
  }
  if (length(ord) < length(child)) {
    stop("`parent` has a cycle: these classes cannot be reached from a top-level class: ",
         format_values(child[setdiff(seq_along(child), ord)]), call. = FALSE)
  }
  data.frame(depth = depth, name = names[ord], code = child[ord], parent = parent[ord],
             stringsAsFactors = FALSE)
}

#' Map patients' drug codes to node indices of a tree
#'
#' Turns each patient row's drug codes into the 0-based node indices that the
#' node column of a patient table holds. Codes are looked up in the tree's
#' `code` column (or its `name` column when it has no `code` column). Codes
#' that the tree does not know are never dropped silently: they raise a
#' warning listing them (`unknown = "warn"`, the row keeps its known codes) or
#' an error (`unknown = "error"`).
#'
#' @param codes a list with one character vector of codes per patient row, or
#'   a character vector with one comma-separated string of codes per row.
#'   `NA` codes and empty strings are ignored.
#' @param tree a tree data frame, as built by [tree_from_codes()].
#' @param unknown what to do with codes missing from the tree: `"warn"` or
#'   `"error"`.
#' @return A list of integer vectors of 0-based node indices, one per row,
#'   ready to be stored as the node column of a patient data frame.
#' @examples
#' tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B"))
#' codes_to_nodes(list(c("N02A", "N05B"), "N05", character(0)), tree)
#' codes_to_nodes(c("N02A,N05B", "N05"), tree)
#' @export
codes_to_nodes <- function(codes, tree, unknown = c("warn", "error")) {
  unknown <- match.arg(unknown)
  info <- tree_info(tree)
  keys <- if (!is.null(info$codes)) info$codes else info$names
  if (is.null(keys)) {
    stop("`tree` must have a `code` or `name` column to look codes up in.", call. = FALSE)
  }
  if (is.character(codes)) {
    codes <- lapply(strsplit(ifelse(is.na(codes), "", codes), ",", fixed = TRUE), trimws)
  }
  if (!is.list(codes)) {
    stop("`codes` must be a list of character vectors or a character vector of comma-separated codes.",
         call. = FALSE)
  }
  missing_codes <- character(0)
  nodes <- lapply(codes, function(row) {
    row <- as.character(unlist(row, use.names = FALSE))
    row <- row[!is.na(row) & row != ""]
    idx <- match(row, keys)
    if (anyNA(idx)) missing_codes <<- c(missing_codes, row[is.na(idx)])
    as.integer(idx[!is.na(idx)] - 1L)
  })
  if (length(missing_codes) > 0) {
    missing_codes <- unique(missing_codes)
    text <- sprintf("%d code%s not found in `tree`: %s", length(missing_codes),
                    if (length(missing_codes) == 1) "" else "s", format_values(missing_codes))
    if (unknown == "error") stop(text, call. = FALSE)
    warning(text, "; they were left out.", call. = FALSE)
  }
  nodes
}

# ---------------------------------------------------------------------------
# Internal: one normalised view of a tree given as a depth vector or a data frame.

tree_info <- function(tree, arg = "tree") {
  if (is.data.frame(tree)) {
    if (!"depth" %in% names(tree)) {
      stop(sprintf("`%s` must have a `depth` column (see tree_from_codes()).", arg), call. = FALSE)
    }
    depth <- tree[["depth"]]
    names <- if ("name" %in% names(tree)) as.character(tree[["name"]]) else NULL
    codes <- if ("code" %in% names(tree)) as.character(tree[["code"]]) else NULL
    df <- tree
  } else if (is.numeric(tree) && is.null(dim(tree))) {
    depth <- tree
    names <- NULL
    codes <- NULL
    df <- NULL
  } else {
    stop(sprintf("`%s` must be a tree data frame or an integer vector of depths.", arg), call. = FALSE)
  }
  if (!is.numeric(depth) || length(depth) == 0) {
    stop(sprintf("`%s` must hold at least one node with a numeric depth.", arg), call. = FALSE)
  }
  if (anyNA(depth) || any(depth != floor(depth)) || any(depth < 1)) {
    stop(sprintf("`%s` depths must be positive whole numbers.", arg), call. = FALSE)
  }
  depth <- as.integer(depth)
  jumps <- diff(c(0L, depth))
  if (any(jumps > 1L)) {
    stop(sprintf("`%s` depths must be in pre-order: node %d has depth %d after depth %d.",
                 arg, which(jumps > 1L)[1] - 1L, depth[which(jumps > 1L)[1]],
                 c(0L, depth)[which(jumps > 1L)[1]]), call. = FALSE)
  }
  if (is.null(df)) df <- data.frame(depth = depth)
  n <- length(depth)
  list(df = df, depth = depth, n = n, names = names, codes = codes,
       upper = subtree_upper_bounds(depth), is_vector = !is.data.frame(tree))
}

# Last node (0-based) of each node's subtree.
subtree_upper_bounds <- function(depth) {
  n <- length(depth)
  upper <- integer(n)
  open <- integer(0)
  for (i in seq_len(n)) {
    while (length(open) > 0 && depth[open[length(open)]] >= depth[i]) {
      upper[open[length(open)]] <- i - 2L
      open <- open[-length(open)]
    }
    open <- c(open, i)
  }
  upper[open] <- n - 1L
  upper
}

# Display label of each combination: node names joined by " + ", or indices.
combination_labels <- function(combinations, info) {
  vapply(combinations, function(nodes) {
    if (length(nodes) == 0) return("(none)")
    if (!is.null(info$names) && all(nodes >= 0 & nodes < info$n)) {
      paste(info$names[nodes + 1L], collapse = " + ")
    } else {
      paste(nodes, collapse = ", ")
    }
  }, character(1))
}

# Combinations given by the user (0-based node indices, or node names/codes)
# as a list of 0-based integer vectors, each checked against the tree.
resolve_combinations <- function(combinations, info, arg = "combinations", allow_empty = FALSE) {
  if (is.atomic(combinations) && !is.null(combinations)) combinations <- list(combinations)
  if (!is.list(combinations)) {
    stop(sprintf("`%s` must be a list of combinations (node indices or node names).", arg),
         call. = FALSE)
  }
  lapply(seq_along(combinations), function(i) {
    element <- combinations[[i]]
    where <- sprintf("`%s[[%d]]`", arg, i)
    if (is.character(element) || is.factor(element)) {
      element <- as.character(element)
      idx <- if (!is.null(info$names)) match(element, info$names) else rep(NA_integer_, length(element))
      if (!is.null(info$codes)) idx[is.na(idx)] <- match(element[is.na(idx)], info$codes)
      if (anyNA(idx)) {
        stop(sprintf("%s names classes that are not in the tree: %s", where,
                     format_values(element[is.na(idx)])), call. = FALSE)
      }
      element <- idx - 1L
    }
    if (!is.numeric(element) || anyNA(element) || any(element != floor(element))) {
      stop(sprintf("%s must hold whole node indices or node names.", where), call. = FALSE)
    }
    if (length(element) == 0 && !allow_empty) {
      stop(sprintf("%s is empty; a combination needs at least one node.", where), call. = FALSE)
    }
    if (any(element < 0 | element >= info$n)) {
      stop(sprintf("%s holds node indices outside the tree; indices are 0-based and must lie between 0 and %d.",
                   where, info$n - 1L), call. = FALSE)
    }
    as.integer(element)
  })
}

# TRUE for a combination that the search engines accept: distinct nodes, none
# inside the subtree of another.
is_valid_combination <- function(nodes, info) {
  if (length(nodes) == 0 || anyDuplicated(nodes)) return(FALSE)
  for (a in nodes) {
    others <- nodes[nodes != a]
    if (any(others >= a & others <= info$upper[a + 1L])) return(FALSE)
  }
  TRUE
}
