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
#' @param scheme `"auto"` (default) recognises ATC codes (a letter, then two
#'   digits, a letter, a letter and two digits: levels of 1, 3, 4, 5 and 7
#'   characters) and, for the codes whose top-level class (first letter) is
#'   not among them, adds the ancestors they lack, named by their code;
#'   `"atc"` insists on ATC codes and adds every missing ancestor; `"none"`
#'   takes the codes as they are (a code then hangs under its longest present
#'   prefix). A tree whose
#'   codes share prefixes but come out flat (no code is a prefix of another)
#'   gives a warning: its ancestors are missing.
#' @return A data frame with one row per class in pre-order (the order of the
#'   node indices used everywhere in mirvane: row `i` is node `i - 1`) and the
#'   columns `depth` (1 for top-level classes), `name`, `code` and `parent`
#'   (the father's code, `NA` for top-level classes).
#' @seealso [tree_from_parents()] and [tree_from_levels()] for other coding
#'   schemes, [codes_to_nodes()] to map patients' codes onto the tree.
#' @examples
#' tree <- tree_from_codes(
#'   c("N", "N02", "N02A", "N05", "N05B", "C", "C10"),
#'   c("Nervous system", "Analgesics", "Opioids", "Psycholeptics",
#'     "Anxiolytics", "Cardiovascular system", "Lipid modifying agents"))
#' tree
#' # Substance codes alone: the classes above them are added.
#' tree_from_codes(c("N02AA01", "N02BE01", "N05BA01"))
#' @export
tree_from_codes <- function(codes, names = NULL, scheme = c("auto", "atc", "none")) {
  scheme <- match.arg(scheme)
  codes <- check_codes(codes, "codes")
  names <- check_names_arg(names, length(codes), "names", "codes")
  if (is.null(names)) names <- codes
  atc <- is_atc_code(codes)
  if (scheme == "atc" && !all(atc)) {
    stop("`codes` are not all ATC codes: ", format_values(codes[!atc]), call. = FALSE)
  }
  if (scheme != "none" && all(atc)) {
    # "auto" completes the codes whose anatomical group (first letter) is
    # missing, which would otherwise be top-level classes; "atc" every code.
    incomplete <- if (scheme == "atc") codes else codes[!substr(codes, 1L, 1L) %in% codes]
    ancestors <- unique(unlist(lapply(c(1L, 3L, 4L, 5L), function(k) {
      substr(incomplete[nchar(incomplete) > k], 1L, k)
    }), use.names = FALSE))
    ancestors <- setdiff(ancestors, codes)
    codes <- c(codes, ancestors)
    names <- c(names, ancestors)
  }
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
  # Codes of one length without spaces that share leading characters look like
  # the leaves of a coding scheme whose upper levels are missing.
  if (n > 1 && all(depth == 1L) && length(unique(nchar(codes))) == 1L && nchar(codes[1]) > 1L &&
      !any(grepl("\\s", codes)) && anyDuplicated(substr(codes, 1L, 1L))) {
    warning(sprintf(paste0("`codes` give a flat tree: none of the %d codes is a prefix of ",
                           "another, although they share leading characters. Add the ",
                           "ancestor codes, or use tree_from_parents() or tree_from_levels()."),
                    n), call. = FALSE)
  }
  data.frame(depth = depth, name = names, code = codes, parent = parent,
             stringsAsFactors = FALSE)
}

# ATC-shaped codes: a letter, two digits, a letter, a letter, two digits, cut
# at one of the levels of 1, 3, 4, 5 or 7 characters.
is_atc_code <- function(codes) {
  grepl("^[A-Z]([0-9]{2}([A-Z]([A-Z]([0-9]{2})?)?)?)?$", codes)
}

#' Build a drug-class tree from a parent-child table
#'
#' For hierarchies whose codes are not prefixes of each other. Each class is
#' listed once with its father; top-level classes have `NA` (or `""`) as
#' father. The classes are put in pre-order, children in the order in which
#' they appear in `child`.
#'
#' Real hierarchies often reuse a label on several levels (a category and an
#' item both called "sausage"). Give `level` then: a class is identified by
#' its level and label, its father is looked up one level up, and its `code`
#' becomes its path of labels joined by `"/"` (`"meat/sausage/sausage"`),
#' while `name` keeps the label for display.
#'
#' @param child vector of class identifiers (character, factor or integer);
#'   distinct, or distinct within each level when `level` is given.
#' @param parent vector of the same length: the identifier of each class's
#'   father, `NA` or `""` for a top-level class.
#' @param names optional display names parallel to `child`; without it the
#'   identifiers are used.
#' @param level optional whole numbers parallel to `child`: the level of each
#'   class (1 for top-level classes). Fathers are then sought among the classes
#'   of the level above.
#' @return A data frame in pre-order with the columns `depth`, `name`, `code`
#'   (the identifier as character, or the path with `level`) and `parent` (the
#'   father's code), as [tree_from_codes()].
#' @seealso [tree_from_levels()] for a table with one column per level.
#' @examples
#' tree_from_parents(
#'   child = c("opioids", "analgesics", "nervous", "morphine"),
#'   parent = c("analgesics", "nervous", NA, "opioids"))
#' # A label used on two levels.
#' tree_from_parents(child = c("meat", "sausage", "sausage"),
#'                   parent = c(NA, "meat", "sausage"), level = c(1, 2, 3))
#' @export
tree_from_parents <- function(child, parent, names = NULL, level = NULL) {
  if (is.factor(child)) child <- as.character(child)
  if (is.factor(parent)) parent <- as.character(parent)
  if (!is.null(level)) {
    return(tree_from_parents_by_level(child, parent, names, level))
  }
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

# Classes identified by (level, label): each gets its path of labels as code,
# then the plain parent table does the ordering.
tree_from_parents_by_level <- function(child, parent, names, level) {
  if (!is.atomic(child) || length(child) == 0) {
    stop("`child` must be a non-empty vector of class identifiers.", call. = FALSE)
  }
  child <- as.character(child)
  n <- length(child)
  if (anyNA(child) || any(child == "")) stop("`child` must not contain NA or empty labels.", call. = FALSE)
  if (!is.atomic(parent) || length(parent) != n) {
    stop("`parent` must be a vector with one entry per element of `child`.", call. = FALSE)
  }
  parent <- as.character(parent)
  parent[!is.na(parent) & parent == ""] <- NA_character_
  if (!is.numeric(level) || length(level) != n || anyNA(level) || any(level != floor(level)) ||
      any(level < 1)) {
    stop("`level` must hold one whole number of at least 1 per element of `child`.", call. = FALSE)
  }
  level <- as.integer(level)
  names <- check_names_arg(names, n, "names", "child")
  if (is.null(names)) names <- child
  key <- paste(level, child, sep = "\r")
  if (anyDuplicated(key)) {
    dup <- duplicated(key)
    stop(sprintf("`child` repeats labels within a level: %s",
                 format_values(sprintf("%s (level %d)", child[dup], level[dup]))), call. = FALSE)
  }
  top <- level == 1L
  if (any(!top & is.na(parent)) || any(top & !is.na(parent))) {
    stop("`parent` must be NA exactly for the classes of level 1.", call. = FALSE)
  }
  parent_row <- rep(NA_integer_, n)
  parent_row[!top] <- match(paste(level[!top] - 1L, parent[!top], sep = "\r"), key)
  lost <- !top & is.na(parent_row)
  if (any(lost)) {
    stop(sprintf("`parent` names classes missing from the level above: %s",
                 format_values(sprintf("%s (level %d)", parent[lost], level[lost] - 1L))),
         call. = FALSE)
  }
  # Levels run from the top, so every father's path is known before its children's.
  path <- character(n)
  for (l in sort(unique(level))) {
    at <- which(level == l)
    path[at] <- if (l == 1L) child[at] else paste(path[parent_row[at]], child[at], sep = "/")
  }
  if (anyDuplicated(path)) {
    stop(sprintf("Labels containing \"/\" make these paths ambiguous: %s",
                 format_values(unique(path[duplicated(path)]))), call. = FALSE)
  }
  tree_from_parents(path, ifelse(top, NA_character_, path[parent_row]), names)
}

#' Build a drug-class tree from hierarchy columns
#'
#' Takes a table with one column per level of the hierarchy (for example
#' `level1`, `level2`, `item`), one row per leaf or per observation, and builds
#' the tree of every distinct path. Labels may repeat across levels and under
#' different fathers: a class is identified by its path, which becomes its
#' `code` (labels joined by `"/"`), and its label is kept as `name` for display.
#' A row may stop early: trailing `NA` or empty levels are left out.
#'
#' @param data a data frame.
#' @param levels names (or positions) of the hierarchy columns, top level
#'   first.
#' @return A tree data frame as [tree_from_codes()] returns, in pre-order,
#'   children in the order in which they first appear in `data`.
#' @seealso [codes_to_nodes()] with `by = "name"` or the path codes to map
#'   observations onto the tree, [patients_from_long()].
#' @examples
#' items <- data.frame(
#'   level1 = c("meat and sausage", "meat and sausage", "drugstore"),
#'   level2 = c("sausage", "sausage", "perfumery"),
#'   item = c("sausage", "frankfurter", "perfumery"))
#' tree_from_levels(items, c("level1", "level2", "item"))
#' @export
tree_from_levels <- function(data, levels) {
  if (!is.data.frame(data) || nrow(data) == 0) {
    stop("`data` must be a data frame with at least one row.", call. = FALSE)
  }
  if (length(levels) == 0) stop("`levels` must name at least one column of `data`.", call. = FALSE)
  columns <- vapply(seq_along(levels), function(j) {
    check_column(data, levels[[j]], "levels", "data")
  }, character(1))
  labels <- lapply(columns, function(col) {
    x <- as.character(data[[col]])
    x[!is.na(x) & trimws(x) == ""] <- NA_character_
    x
  })
  present <- do.call(cbind, lapply(labels, function(x) !is.na(x)))
  gap <- which(rowSums(present[, -1, drop = FALSE] & !present[, -ncol(present), drop = FALSE]) > 0)
  if (!all(present[, 1]) || length(gap) > 0) {
    bad <- sort(unique(c(which(!present[, 1]), gap)))
    stop(sprintf("`data` rows %s have a missing level above a present one.", format_values(bad)),
         call. = FALSE)
  }
  tree_from_paths(data, labels, present)
}

# The distinct paths of a level table as a pre-order tree.
tree_from_paths <- function(data, labels, present) {
  n_levels <- length(labels)
  path <- rep(NA_character_, nrow(data))
  all_path <- character(0)
  all_parent <- character(0)
  all_name <- character(0)
  for (j in seq_len(n_levels)) {
    here <- present[, j]
    previous <- path
    path[here] <- if (j == 1L) labels[[j]][here] else paste(path[here], labels[[j]][here], sep = "/")
    new <- here & !duplicated(ifelse(here, path, NA_character_), incomparables = NA)
    all_path <- c(all_path, path[new])
    all_parent <- c(all_parent, if (j == 1L) rep(NA_character_, sum(new)) else previous[new])
    all_name <- c(all_name, labels[[j]][new])
  }
  if (anyDuplicated(all_path)) {
    stop(sprintf("Labels containing \"/\" make these paths ambiguous: %s",
                 format_values(unique(all_path[duplicated(all_path)]))), call. = FALSE)
  }
  tree_from_parents(all_path, all_parent, all_name)
}

#' Map patients' drug codes to node indices of a tree
#'
#' Turns each patient row's drug codes into the 0-based node indices that the
#' node column of a patient table holds. Codes are looked up in the tree's
#' `code` column (or, with `by = "name"` or a tree without codes, its `name`
#' column); the lookup ignores surrounding spaces and, when that leaves no
#' doubt, case. A string that names several classes (a label used at two
#' levels) is an error that lists them. Codes that the tree does not know are
#' never dropped silently: they raise a warning listing them (`unknown =
#' "warn"`, the row keeps its known codes) or an error (`unknown = "error"`).
#'
#' @param codes a list with one character vector of codes per patient row, or
#'   a character vector (or factor) with one string of codes per row,
#'   separated as `sep` says. `NA` codes and empty strings are ignored.
#' @param tree a tree data frame, as built by [tree_from_codes()].
#' @param unknown what to do with codes missing from the tree: `"warn"` or
#'   `"error"`.
#' @param by look codes up among the tree's `"code"`s or its `"name"`s.
#' @param sep for a character `codes`, the regular expression that separates
#'   the codes of one row (comma or semicolon by default); `NULL` takes each
#'   string as one code (product names may contain commas).
#' @return A list of integer vectors of 0-based node indices, one per row,
#'   ready to be stored as the node column of a patient data frame.
#' @examples
#' tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B"))
#' codes_to_nodes(list(c("N02A", "N05B"), "N05", character(0)), tree)
#' codes_to_nodes(c("N02A, n05b", "N05;N02"), tree)
#' @export
codes_to_nodes <- function(codes, tree, unknown = c("warn", "error"), by = c("code", "name"),
                           sep = "[,;]") {
  unknown <- match.arg(unknown)
  by <- match.arg(by)
  info <- tree_info(tree)
  if (is.null(info$codes) && is.null(info$names)) {
    stop("`tree` must have a `code` or `name` column to look codes up in.", call. = FALSE)
  }
  if (!is.null(sep) && (!is.character(sep) || length(sep) != 1 || is.na(sep) || sep == "")) {
    stop("`sep` must be NULL or one regular expression.", call. = FALSE)
  }
  if (is.factor(codes)) codes <- as.character(codes)
  if (is.character(codes)) {
    codes[is.na(codes)] <- ""
    codes <- if (is.null(sep)) as.list(codes) else strsplit(codes, sep, perl = TRUE)
  } else if (is.list(codes)) {
    # unlist() would turn factor elements into their integer codes.
    factors <- vapply(codes, is.factor, logical(1))
    if (any(factors)) codes[factors] <- lapply(codes[factors], as.character)
  } else {
    stop("`codes` must be a list of character vectors or a character vector of codes per row.",
         call. = FALSE)
  }
  row <- rep.int(seq_along(codes), lengths(codes))
  flat <- trimws(as.character(unlist(codes, use.names = FALSE)))
  keep <- !is.na(flat) & flat != ""
  idx <- lookup_nodes(flat[keep], info, by, "codes")
  missing_codes <- unique(flat[keep][is.na(idx)])
  if (length(missing_codes) > 0) {
    text <- sprintf("%d code%s not found in `tree`: %s", length(missing_codes),
                    if (length(missing_codes) == 1) "" else "s",
                    describe_unknown(missing_codes, info, by))
    if (unknown == "error") stop(text, call. = FALSE)
    warning(text, "; they were left out.", call. = FALSE)
  }
  found <- !is.na(idx)
  split_by_row(idx[found] - 1L, row[keep][found], length(codes))
}

# Values grouped into one vector per row 1..n (rows without values get an
# empty one); the grouping factor is built from its integer codes directly,
# which is much faster than factor() on a long vector.
split_by_row <- function(values, row, n) {
  group <- structure(as.integer(row), levels = as.character(seq_len(n)), class = "factor")
  out <- split(values, group)
  names(out) <- NULL
  out
}

# Row positions (1-based, NA when unknown) of strings among a tree's codes or
# names. Exact matches come first; failing them, a match ignoring case and
# surrounding spaces counts when it is unique. With by = "auto" codes are
# tried before names: a code that is also another class's name is taken with
# a warning naming the others; a string naming several classes is refused.
lookup_nodes <- function(x, info, by = c("auto", "code", "name"), arg) {
  by <- match.arg(by)
  codes <- info$codes
  names <- info$names
  if (by == "code" && is.null(codes)) by <- "name"
  if (by == "name" && is.null(names)) by <- "code"
  u <- unique(x)
  find <- function(keys) {
    if (is.null(keys)) return(list(idx = rep(NA_integer_, length(u)), ambiguous = rep(FALSE, length(u))))
    idx <- match(u, keys)
    ambiguous <- !is.na(idx) & u %in% keys[duplicated(keys)]
    loose <- is.na(idx)
    if (any(loose)) {
      norm_keys <- toupper(trimws(keys))
      norm_u <- toupper(trimws(u[loose]))
      idx[loose] <- match(norm_u, norm_keys)
      ambiguous[loose] <- !is.na(idx[loose]) & norm_u %in% norm_keys[duplicated(norm_keys)]
    }
    list(idx = idx, ambiguous = ambiguous)
  }
  by_code <- if (by %in% c("auto", "code")) find(codes) else find(NULL)
  by_name <- if (by %in% c("auto", "name")) find(names) else find(NULL)
  idx <- by_code$idx
  ambiguous <- by_code$ambiguous
  from_name <- is.na(idx)
  idx[from_name] <- by_name$idx[from_name]
  ambiguous[from_name] <- by_name$ambiguous[from_name]
  candidates <- function(keys) {
    vapply(keys, function(key) {
      norm <- toupper(trimws(key))
      hits <- sort(unique(c(
        if (by != "name" && !is.null(codes)) which(toupper(trimws(codes)) == norm),
        if (by != "code" && !is.null(names)) which(toupper(trimws(names)) == norm))))
      sprintf("\"%s\" (candidates: %s)", key, paste(node_descriptions(hits, info), collapse = "; "))
    }, character(1))
  }
  if (any(ambiguous)) {
    stop(sprintf(paste0("`%s` holds strings that name several classes of the tree: %s. ",
                        "Give the class's code (its path for trees from levels) or its 0-based ",
                        "node index."), arg, format_values(candidates(u[ambiguous]), 5)),
         call. = FALSE)
  }
  # A code of one class that is also the name of others: the code is taken,
  # and the user is told which other classes the string could have meant.
  name_hits <- function(key) which(toupper(trimws(names)) == toupper(trimws(key)))
  clash <- !from_name & !is.na(by_name$idx)
  if (any(clash)) {
    clash[clash] <- vapply(which(clash), function(i) any(name_hits(u[i]) != idx[i]), logical(1))
  }
  if (any(clash)) {
    warning(sprintf(paste0("`%s` holds codes that are also names of other classes; the codes ",
                           "were taken: %s. Give a path code or a node index for the others."),
                    arg, format_values(candidates(u[clash]), 5)), call. = FALSE)
  }
  idx[match(x, u)]
}

# "name [code, node i]" for tree rows, as shown in lookup messages.
node_descriptions <- function(rows, info) {
  parts <- if (!is.null(info$names)) info$names[rows] else rep("", length(rows))
  if (!is.null(info$codes)) parts <- sprintf("%s [code \"%s\", node %d]", parts, info$codes[rows], rows - 1L)
  else parts <- sprintf("%s [node %d]", parts, rows - 1L)
  trimws(parts)
}

# Unknown strings with the closest keys of the tree, for error messages.
describe_unknown <- function(keys, info, by = "auto") {
  pool <- unique(c(if (by != "name") info$codes, if (by != "code") info$names))
  shown <- utils::head(keys, 10)
  text <- vapply(shown, function(key) {
    near <- character(0)
    if (length(pool) > 0 && nchar(key) > 2) {
      distance <- utils::adist(key, pool, ignore.case = TRUE)[1, ]
      close <- which(distance <= max(1, floor(nchar(key) / 5)))
      near <- pool[utils::head(close[order(distance[close])], 3)]
    }
    if (length(near) == 0) key else
      sprintf("%s (did you mean %s?)", key, paste0("\"", near, "\"", collapse = " or "))
  }, character(1))
  out <- paste(text, collapse = ", ")
  if (length(keys) > 10) out <- paste0(out, sprintf(", ... (%d more)", length(keys) - 10))
  out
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

# Last node (0-based) of each node's subtree, as the native tree computes it.
subtree_upper_bounds <- function(depth) {
  tree_upper_bounds(as.integer(depth))
}

# Display label of each combination: node names joined by " + ", or indices.
combination_labels <- function(combinations, info) {
  one <- function(nodes) {
    if (length(nodes) == 0) return("(none)")
    if (!is.null(info$names) && all(nodes >= 0 & nodes < info$n)) {
      paste(info$names[nodes + 1L], collapse = " + ")
    } else {
      paste(nodes, collapse = ", ")
    }
  }
  # Combinations of one size at a time, so that a long list (every observed
  # pair) takes a few vector operations.
  out <- character(length(combinations))
  sizes <- lengths(combinations)
  for (k in unique(sizes)) {
    at <- which(sizes == k)
    if (k == 0) {
      out[at] <- "(none)"
      next
    }
    flat <- unlist(combinations[at], use.names = FALSE)
    nodes <- if (is.numeric(flat)) matrix(flat, nrow = k)
    # Integers print alike one by one or together; doubles only one by one.
    out[at] <- if (is.integer(flat) || (is.numeric(flat) && all(named_columns(nodes, info)))) {
      matrix_labels(nodes, info)
    } else vapply(combinations[at], one, character(1))
  }
  names(out) <- names(combinations)
  out
}

# Whether each column of a node matrix gets node names.
named_columns <- function(nodes, info) {
  inside <- nodes >= 0 & nodes < info$n
  !is.null(info$names) & colSums(inside & !is.na(inside)) == nrow(nodes)
}

# Labels of combinations of one size given as the integer columns of `nodes`
# (one row per node position), as combination_labels() gives them.
matrix_labels <- function(nodes, info) {
  rows_pasted <- function(m, sep) {
    do.call(paste, c(lapply(seq_len(nrow(m)), function(i) m[i, ]), sep = sep))
  }
  k <- nrow(nodes)
  named <- named_columns(nodes, info)
  out <- character(ncol(nodes))
  if (any(named)) out[named] <- rows_pasted(matrix(info$names[nodes[, named] + 1L], nrow = k), " + ")
  if (!all(named)) {
    # Nodes of the tree converted once each.
    rest <- nodes[, !named]
    text <- if (all(rest >= 0 & rest < info$n, na.rm = TRUE) && !anyNA(rest)) {
      as.character(seq_len(info$n) - 1L)[rest + 1L]
    } else as.character(rest)
    out[!named] <- rows_pasted(matrix(text, nrow = k), ", ")
  }
  out
}

# Codes of each combination joined by ";" (one string column for exports).
combination_codes <- function(combinations, info) {
  vapply(combinations, function(nodes) {
    if (length(nodes) == 0 || is.null(info$codes) || !all(nodes >= 0 & nodes < info$n)) return("")
    paste(info$codes[nodes + 1L], collapse = ";")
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
      if (is.null(info$names) && is.null(info$codes)) {
        stop(sprintf("%s gives class names, but `tree` has no `name` or `code` column.", where),
             call. = FALSE)
      }
      idx <- lookup_nodes(element, info, "auto", sub("^`(.*)`$", "\\1", where))
      if (anyNA(idx)) {
        stop(sprintf("%s names classes that are not in the tree: %s", where,
                     describe_unknown(unique(element[is.na(idx)]), info)), call. = FALSE)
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

# TRUE for each combination that the search engines accept (distinct nodes,
# none inside the subtree of another), as the native tree judges it.
valid_combinations <- function(combinations, info) {
  combinations_valid(combinations, info$depth)
}

is_valid_combination <- function(nodes, info) valid_combinations(list(nodes), info)

#' Build a patient table from a long table of codes
#'
#' Prescriptions and reports usually come as a long table: one row per
#' (report or admission, code). `patients_from_long()` gathers the codes of
#' each row id into the node list of one patient-table row, maps them onto the
#' tree (building a tree from the codes when none is given) and carries the
#' per-row outcome and patient id along. Codes are taken whole (product names
#' may contain commas) unless `sep` asks for splitting; surrounding spaces are
#' ignored.
#'
#' @param data a data frame in long form.
#' @param row name (or position) of the column identifying the rows of the
#'   patient table (report, admission); numbers, strings or a factor.
#' @param code name (or position) of the column of codes (or of class names
#'   with `by = "name"`).
#' @param tree optional tree data frame. Without it the tree is built from the
#'   distinct codes with [tree_from_codes()].
#' @param outcome optional name of the outcome column; it must be constant
#'   within each row id.
#' @param id optional name of the patient id column (numbers, strings or a
#'   factor); constant within each row id.
#' @param by,unknown,sep as for [codes_to_nodes()]; `sep = NULL` (default)
#'   keeps each code whole.
#' @return A data frame with one row per distinct row id, in order of first
#'   appearance: the row id column (under its name in `data`), `nodes` (the
#'   list of 0-based node indices), and the outcome and id columns when given.
#'   The tree used is attached as attribute `"tree"`.
#' @examples
#' long <- data.frame(report = c("r1", "r1", "r2", "r3"),
#'                    code = c("N02A", "N05B", "N02A", "C10"),
#'                    outcome = c(1, 1, 0, 0))
#' tree <- tree_from_codes(c("N", "N02", "N02A", "N05", "N05B", "C", "C10"))
#' patients_from_long(long, row = "report", code = "code", tree = tree,
#'                    outcome = "outcome")
#' @export
patients_from_long <- function(data, row, code, tree = NULL, outcome = NULL, id = NULL,
                               by = c("code", "name"), unknown = c("warn", "error"),
                               sep = NULL) {
  by <- match.arg(by)
  unknown <- match.arg(unknown)
  if (!is.data.frame(data) || nrow(data) == 0) {
    stop("`data` must be a data frame with at least one row.", call. = FALSE)
  }
  row <- check_column(data, row, "row", "data")
  code <- check_column(data, code, "code", "data")
  outcome <- check_column(data, outcome, "outcome", "data", optional = TRUE)
  id <- check_column(data, id, "id", "data", optional = TRUE)
  keys <- data[[row]]
  if (anyNA(keys)) stop(sprintf("`data$%s` has missing row ids.", row), call. = FALSE)
  key_text <- as.character(keys)
  first <- which(!duplicated(key_text))
  group <- match(key_text, key_text[first])
  codes <- trimws(as.character(data[[code]]))
  if (!is.null(sep)) {
    if (!is.character(sep) || length(sep) != 1 || is.na(sep) || sep == "") {
      stop("`sep` must be NULL or one regular expression.", call. = FALSE)
    }
    pieces <- strsplit(ifelse(is.na(codes), "", codes), sep)
    group <- rep.int(group, lengths(pieces))
    codes <- trimws(unlist(pieces, use.names = FALSE))
  }
  present <- !is.na(codes) & codes != ""
  if (is.null(tree)) tree <- tree_from_codes(unique(codes[present]))
  # A code listed twice for the same row counts once.
  once <- present & !duplicated(data.frame(group, codes))
  nodes <- codes_to_nodes(codes[once], tree, unknown, by, sep = NULL)
  found <- lengths(nodes) > 0
  node_list <- split_by_row(as.integer(unlist(nodes[found], use.names = FALSE)),
                           group[once][found], length(first))
  out <- data.frame(keys[first], stringsAsFactors = FALSE)
  names(out) <- row
  out$nodes <- I(node_list)
  for (column in c(outcome, id)) {
    values <- data[[column]]
    per_row <- values[first]
    same <- values == per_row[group] | (is.na(values) & is.na(per_row[group]))
    same[is.na(same)] <- FALSE
    if (!all(same)) {
      stop(sprintf("`data$%s` varies within row ids: %s", column,
                   format_values(unique(key_text[!same]))), call. = FALSE)
    }
    out[[column]] <- per_row
  }
  attr(out, "tree") <- tree
  out
}
