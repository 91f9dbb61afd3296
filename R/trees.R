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
#' @param nesting how a code finds its father among the codes that begin
#'   with it: `"prefix"` (default) takes the longest such code, which suits
#'   hierarchical codes (`"N02"` under `"N"`); `"word"` takes only one that
#'   ends at a word boundary, which suits product names (`"FIBER GUMMIES"` under
#'   `"FIBER"`, but `"FIBERMEND"` a class of its own); `"flat"` puts every code
#'   at the top level. Codes nest by their text without surrounding spaces
#'   (`"N02 "` under `"N "`), and are kept as given.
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
#' # Product names nest at word boundaries only.
#' tree_from_codes(c("FIBER", "FIBER GUMMIES", "FIBERMEND"), nesting = "word")
#' @export
tree_from_codes <- function(codes, names = NULL, scheme = c("auto", "atc", "none"),
                            nesting = c("prefix", "word", "flat")) {
  scheme <- match.arg(scheme)
  nesting <- match.arg(nesting)
  codes <- check_codes(codes, "codes")
  names <- check_names_arg(names, length(codes), "names", "codes")
  if (is.null(names)) names <- codes
  if (nesting == "flat") {
    return(data.frame(depth = rep(1L, length(codes)), name = names, code = codes,
                      parent = NA_character_, stringsAsFactors = FALSE))
  }
  # Codes nest by their text without surrounding spaces; the codes themselves
  # are kept as given, so that lookups can match them exactly.
  keys <- trimws(codes)
  if (any(keys == "")) stop("`codes` must not contain blank codes.", call. = FALSE)
  atc <- is_atc_code(keys)
  if (scheme == "atc" && !all(atc)) {
    stop("`codes` are not all ATC codes: ", format_values(codes[!atc]), call. = FALSE)
  }
  if (scheme == "atc" && nesting != "prefix") {
    stop("scheme \"atc\" nests codes by prefix: use nesting = \"prefix\".", call. = FALSE)
  }
  if (scheme != "none" && nesting == "prefix" && all(atc)) {
    # "auto" completes the codes whose anatomical group (first letter) is
    # missing, which would otherwise be top-level classes; "atc" every code.
    incomplete <- if (scheme == "atc") keys else keys[!substr(keys, 1L, 1L) %in% keys]
    ancestors <- unique(unlist(lapply(c(1L, 3L, 4L, 5L), function(k) {
      substr(incomplete[nchar(incomplete) > k], 1L, k)
    }), use.names = FALSE))
    ancestors <- setdiff(ancestors, keys)
    codes <- c(codes, ancestors)
    names <- c(names, ancestors)
    keys <- c(keys, ancestors)
  }
  # Codes that differ only in surrounding spaces share a key: the one without
  # spaces comes last, so that the longer codes hang under it.
  order_codes <- order(keys, keys == codes, codes, method = "radix")
  codes <- codes[order_codes]
  names <- names[order_codes]
  keys <- keys[order_codes]
  # Sorted in C collation, every key's extensions follow it contiguously, so
  # a stack of open prefixes yields fathers and depths in one pass. With the
  # word rule the father is the innermost open prefix that ends at a word
  # boundary of the code ("FIBER" for "FIBER GUMMIES", none for "FIBERMEND").
  n <- length(codes)
  parent <- rep(NA_character_, n)
  depth <- integer(n)
  stack <- integer(0)
  for (i in seq_len(n)) {
    while (length(stack) > 0 && (!startsWith(keys[i], keys[stack[length(stack)]]) ||
                                 keys[i] == keys[stack[length(stack)]])) {
      stack <- stack[-length(stack)]
    }
    fathers <- if (nesting == "word") stack[word_prefix(keys[stack], keys[i])] else stack
    if (length(fathers) > 0) {
      father <- fathers[length(fathers)]
      parent[i] <- codes[father]
      depth[i] <- depth[father] + 1L
    } else {
      depth[i] <- 1L
    }
    stack <- c(stack, i)
  }
  # Codes of one length without spaces that share leading characters look like
  # the leaves of a coding scheme whose upper levels are missing.
  if (n > 1 && all(depth == 1L) && length(unique(nchar(keys))) == 1L && nchar(keys[1]) > 1L &&
      !any(grepl("\\s", keys)) && anyDuplicated(substr(keys, 1L, 1L)) && nesting == "prefix") {
    warning(sprintf(paste0("`codes` give a flat tree: none of the %d codes is a prefix of ",
                           "another, although they share leading characters. Add the ",
                           "ancestor codes, or use tree_from_parents() or tree_from_levels()."),
                    n), call. = FALSE)
  }
  # Sorted order is pre-order when every prefix is a father; the word rule
  # leaves some prefixes out, so its fathers are ordered as a parent table.
  if (nesting == "word") return(tree_from_parents(codes, parent, names))
  data.frame(depth = depth, name = names, code = codes, parent = parent,
             stringsAsFactors = FALSE)
}

# Whether each of `prefixes` (proper prefixes of `key`) ends at a word
# boundary of `key`: the character after it, or its own last character, is
# neither a letter nor a digit.
word_prefix <- function(prefixes, key) {
  after <- substr(rep.int(key, length(prefixes)), nchar(prefixes) + 1L, nchar(prefixes) + 1L)
  last <- substr(prefixes, nchar(prefixes), nchar(prefixes))
  !grepl("[[:alnum:]]", after) | !grepl("[[:alnum:]]", last)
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
#' column). A code that the tree holds exactly is always taken as it is:
#' `"ZINC "` and `"ZINC"` stay two classes when the tree has both. Only a code
#' without an exact match is looked up again without its surrounding spaces,
#' then also ignoring case. A string that names several classes (a label used
#' at two levels, or two keys that differ only in spaces or case) is an error
#' that lists them. Codes that the tree does not know are
#' never dropped silently: they raise a warning listing them (`unknown =
#' "warn"`, the row keeps its known codes) or an error (`unknown = "error"`).
#'
#' @param codes a list with one character vector of codes per patient row, or
#'   a character vector (or factor) with one string of codes per row,
#'   separated as `sep` says (spaces next to a separator are dropped with
#'   it). `NA` codes and blank strings are ignored.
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
    codes <- if (is.null(sep)) as.list(codes) else split_codes(codes, sep)
  } else if (is.list(codes)) {
    # unlist() would turn factor elements into their integer codes.
    factors <- vapply(codes, is.factor, logical(1))
    if (any(factors)) codes[factors] <- lapply(codes[factors], as.character)
  } else {
    stop("`codes` must be a list of character vectors or a character vector of codes per row.",
         call. = FALSE)
  }
  row <- rep.int(seq_along(codes), lengths(codes))
  flat <- as.character(unlist(codes, use.names = FALSE))
  keep <- !is.na(flat) & trimws(flat) != ""
  idx <- lookup_nodes(flat[keep], info, by, "codes")
  missing_codes <- unique(flat[keep][is.na(idx)])
  if (length(missing_codes) > 0) {
    text <- sprintf("%d code%s not found in `tree`: %s", length(missing_codes),
                    if (length(missing_codes) == 1) "" else "s",
                    describe_unknown(missing_codes, info, by))
    if (unknown == "error") stop(text, call. = FALSE)
    warning(text, "; they were left out.", call. = FALSE)
  }
  # Two spellings of one class in a row ("N05", "n05") give it once.
  found <- !is.na(idx) & !duplicated(row[keep] * (info$n + 1) + idx)
  split_by_row(idx[found] - 1L, row[keep][found], length(codes))
}

# Strings cut at a separator (a regular expression); spaces next to a
# separator go with it, the ends of the string are kept as they are.
split_codes <- function(x, sep) {
  strsplit(x, sprintf("\\s*(?:%s)\\s*", sep), perl = TRUE)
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
# names. The lookup goes by tiers and stops at the first that finds a string:
# the string as given, then without its surrounding spaces against the keys as
# given, then both trimmed, then both trimmed and in capitals. So "ZINC " finds
# the class "ZINC " even when a class "ZINC" exists, and " zinc" finds "ZINC"
# only when no key equals it more closely. A string that a tier matches to
# several keys is refused with the candidates. With by = "auto" codes and names
# are both searched and the closer tier wins; at the same tier the code is
# taken, with a warning naming the other classes the string names.
lookup_nodes <- function(x, info, by = c("auto", "code", "name"), arg) {
  by <- match.arg(by)
  codes <- info$codes
  names <- info$names
  if (by == "code" && is.null(codes)) by <- "name"
  if (by == "name" && is.null(names)) by <- "code"
  u <- unique(x)
  by_code <- lookup_tiers(u, if (by %in% c("auto", "code")) codes)
  by_name <- lookup_tiers(u, if (by %in% c("auto", "name")) names)
  from_name <- by_name$tier < by_code$tier
  pick <- function(field) ifelse(from_name, by_name[[field]], by_code[[field]])
  idx <- pick("idx")
  tier <- pick("tier")
  ambiguous <- pick("ambiguous")
  # The first five strings with the classes each could mean.
  candidates <- function(i) {
    text <- vapply(utils::head(i, 5), function(j) {
      hits <- sort(unique(c(if (by != "name") lookup_hits(u[j], codes, tier[j]),
                            if (by != "code") lookup_hits(u[j], names, tier[j]))))
      sprintf("\"%s\" (candidates: %s)", u[j], paste(node_descriptions(hits, info), collapse = "; "))
    }, character(1))
    more <- if (length(i) > 5) sprintf(", ... (%d more)", length(i) - 5) else ""
    paste0(paste(text, collapse = ", "), more)
  }
  if (any(ambiguous)) {
    stop(sprintf(paste0("`%s` holds strings that name several classes of the tree: %s. ",
                        "Give the class's code (its path for trees from levels) or its 0-based ",
                        "node index."), arg, candidates(which(ambiguous))),
         call. = FALSE)
  }
  # A code of one class that is, at the same tier, the name of others: the
  # code is taken, and the user is told which other classes were meant.
  clash <- !from_name & !is.na(idx) & by_name$tier == by_code$tier &
    (by_name$ambiguous | by_name$idx != idx)
  if (any(clash)) {
    warning(sprintf(paste0("`%s` holds codes that are also names of other classes; the codes ",
                           "were taken: %s. Give a path code or a node index for the others."),
                    arg, candidates(which(clash))), call. = FALSE)
  }
  idx[match(x, u)]
}

# The tiers of lookup_nodes(): how strings and keys are compared at each.
lookup_forms <- list(
  list(x = identity, key = identity),
  list(x = trimws, key = identity),
  list(x = trimws, key = trimws),
  list(x = function(s) toupper(trimws(s)), key = function(s) toupper(trimws(s))))

# For each of the distinct strings `u`: the first key row matching it, the
# tier that matched (Inf for none) and whether that tier matched several keys.
lookup_tiers <- function(u, keys) {
  n <- length(u)
  out <- list(idx = rep(NA_integer_, n), tier = rep(Inf, n), ambiguous = rep(FALSE, n))
  if (is.null(keys)) return(out)
  for (t in seq_along(lookup_forms)) {
    pending <- which(is.na(out$idx))
    if (length(pending) == 0) break
    form <- lookup_forms[[t]]
    k <- form$key(keys)
    s <- form$x(u[pending])
    hit <- match(s, k)
    found <- !is.na(hit)
    at <- pending[found]
    out$idx[at] <- hit[found]
    out$tier[at] <- t
    out$ambiguous[at] <- s[found] %in% k[duplicated(k)]
  }
  out
}

# Key rows that string `s` matches at `tier`.
lookup_hits <- function(s, keys, tier) {
  if (is.null(keys) || !is.finite(tier)) return(integer(0))
  form <- lookup_forms[[tier]]
  which(form$key(keys) == form$x(s))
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
  # Integer nodes with plain names (or none): built natively in one pass.
  if (is.integer(nodes) && nrow(nodes) > 0) {
    out <- node_matrix_labels(nodes, info$n, info$names)
    if (!is.null(out)) return(out)
  }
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

# Combinations of 0-based nodes as the 1-based tree rows that the routines of
# the original interface read (NULL stays NULL): R's one change of base, made
# only where it calls one of them.
tree_rows <- function(combos) {
  if (is.null(combos)) NULL else lapply(combos, function(nodes) nodes + 1L)
}

# TRUE for each combination that the search engines accept (distinct nodes,
# none inside the subtree of another), as the native tree judges it.
valid_combinations <- function(combinations, info) {
  combinations_valid(combinations, info$depth)
}

is_valid_combination <- function(nodes, info) valid_combinations(list(nodes), info)
