# Public expression data and gene-set collections for the benches that
# measure the tests on real null hypotheses, sourced from the repository root
# after tools/deps.R. Each function installs what it needs and says so: the
# data from Debian's Bioconductor experiment-data packages (as root), the
# gene sets from the CRAN archive's msigdbr 7.5.1, which ships its data.
#
#   bladder_genes()   bladder arrays (bladderbatch: 22 283 probes x 57
#                     samples), one probe per Entrez gene (the probe of
#                     largest mean among those that name one gene alone),
#                     genes x samples, with the samples' table
#   msigdb_sets(ids)  the hallmark, KEGG and Reactome sets mapped to the
#                     Entrez IDs `ids` (or gene symbols, `by = "symbol"`),
#                     those of 10 to 500 matched genes
#   renal_pairs()     renal carcinoma and adjacent normal tissue of the same
#                     patients (GEOquery's GDS507): two matrices whose
#                     columns are the patients in the same order, and the
#                     gene symbol of each row

# Debian's packages of the data, installed when missing (as root).
require_debian_data <- function(debs) {
  absent <- install_debian_r_packages(debs)
  if (length(absent)) {
    stop("this bench needs the R packages ", paste(absent, collapse = ", "),
         " (Debian's ", paste(debs[absent], collapse = ", "), "); run it as root to install them")
  }
}

# The platform table of the HG-U133A array (GPL96) as GEOquery's example
# series GSE781 carries it: probe ID and Entrez gene IDs.
u133a_entrez <- function() {
  require_debian_data(c(GEOquery = "r-bioc-geoquery"))
  lines <- readLines(system.file("extdata", "GSE781_family.soft.gz", package = "GEOquery"))
  start <- which(lines == "^PLATFORM = GPL96")
  begin <- start + which(lines[-seq_len(start)] == "!platform_table_begin")[[1L]]
  end <- begin + which(lines[-seq_len(begin)] == "!platform_table_end")[[1L]]
  table <- utils::read.delim(text = lines[(begin + 1L):(end - 1L)], quote = "",
                             stringsAsFactors = FALSE, check.names = FALSE)
  data.frame(probe = table$ID, entrez = table$ENTREZ_GENE_ID, stringsAsFactors = FALSE)
}

bladder_genes <- function() {
  require_debian_data(c(bladderbatch = "r-bioc-bladderbatch", Biobase = "r-bioc-biobase"))
  env <- new.env()
  utils::data("bladderdata", package = "bladderbatch", envir = env)
  eset <- env$bladderEset
  x <- Biobase::exprs(eset)
  samples <- Biobase::pData(eset)
  map <- u133a_entrez()
  entrez <- map$entrez[match(rownames(x), map$probe)]
  single <- !is.na(entrez) & nzchar(entrez) & !grepl("///", entrez, fixed = TRUE)
  x <- x[single, ]
  entrez <- entrez[single]
  # One probe per gene: the one of largest mean.
  keep <- unlist(lapply(split(seq_along(entrez), entrez), function(i) i[which.max(rowMeans(x[i, , drop = FALSE]))]))
  x <- x[keep, ]
  rownames(x) <- entrez[keep]
  list(x = x, samples = samples)
}

# msigdbr 7.5.1 from the CRAN archive of the first mirror of R's own list,
# with its dependencies from CRAN, into the library of tools/deps.R.
require_msigdbr <- function() {
  have <- requireNamespace("msigdbr", quietly = TRUE) &&
    utils::packageVersion("msigdbr") == "7.5.1"
  if (have) return(invisible())
  install_missing(c("babelgene", "dplyr", "tibble", "magrittr", "rlang", "tidyselect"))
  repos <- getOption("repos")
  if (is.null(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    utils::chooseCRANmirror(graphics = FALSE, ind = 1L, local.only = TRUE)
    repos <- getOption("repos")
  }
  url <- paste0(utils::contrib.url(repos[["CRAN"]], "source"),
                "/Archive/msigdbr/msigdbr_7.5.1.tar.gz")
  file <- tempfile(fileext = ".tar.gz")
  message("Installing msigdbr 7.5.1 from the CRAN archive")
  utils::download.file(url, file, quiet = TRUE)
  lib <- .libPaths()[1L]
  if (file.access(lib, 2L) != 0L) lib <- Sys.getenv("R_LIBS_USER")
  utils::install.packages(file, repos = NULL, type = "source", lib = lib, quiet = TRUE)
  invisible()
}

msigdb_sets <- function(ids, sizes = c(10, 500), by = c("entrez", "symbol")) {
  by <- match.arg(by)
  require_msigdbr()
  all <- msigdbr::msigdbr(species = "Homo sapiens")
  keep <- all$gs_cat == "H" | all$gs_subcat %in% c("CP:KEGG", "CP:REACTOME")
  all <- all[keep, ]
  genes <- if (by == "entrez") as.character(all$entrez_gene) else all$gene_symbol
  sets <- split(genes, all$gs_name)
  sets <- lapply(sets, function(s) unique(s[s %in% ids]))
  n <- lengths(sets)
  sets[n >= sizes[[1L]] & n <= sizes[[2L]]]
}

renal_pairs <- function() {
  require_debian_data(c(GEOquery = "r-bioc-geoquery"))
  gds <- suppressMessages(GEOquery::getGEO(
    filename = system.file("extdata", "GDS507.soft.gz", package = "GEOquery")))
  table <- GEOquery::Table(gds)
  columns <- GEOquery::Columns(gds)
  values <- as.matrix(table[, as.character(columns$sample)])
  rownames(values) <- table$ID_REF
  values <- log2(pmax(values, 1))
  keep <- stats::complete.cases(values) & apply(values, 1, stats::var) > 0
  values <- values[keep, ]
  symbols <- as.character(table$IDENTIFIER)[keep]
  who <- as.character(columns$individual)
  state <- as.character(columns$disease.state)
  both <- intersect(who[state == "RCC"], who[state == "normal"])
  pick <- function(s) values[, which(state == s)[match(both, who[state == s])]]
  list(tumour = pick("RCC"), normal = pick("normal"), patients = both, symbols = symbols)
}
