# Generates the example data sets in data/: a synthetic ATC-like drug-class
# tree, a patient table with a planted risky pair of classes, and a small
# recurrent-event table with its PWP score context.
#
# Run from the package root:  Rscript data-raw/make_example_data.R
# Needs the survival package (for the nuisance Cox model).

for (f in c("R/checks.R", "R/trees.R", "R/analysis.R")) source(f)
set.seed(20240517)

# --- Tree ------------------------------------------------------------------
# Classes with their names; levels follow the ATC code lengths (1, 3, 4, 5,
# 7 characters). Groups listed without subclasses get generic subgroups below.
named <- c(
  "A|Alimentary tract and metabolism",
  "A02|Drugs for acid related disorders",
  "A02A|Antacids", "A02B|Drugs for peptic ulcer and GORD",
  "A02BA|H2-receptor antagonists", "A02BA02|ranitidine", "A02BA03|famotidine",
  "A02BC|Proton pump inhibitors", "A02BC01|omeprazole", "A02BC02|pantoprazole",
  "A02BC05|esomeprazole",
  "A03|Drugs for functional gastrointestinal disorders",
  "A03F|Propulsives", "A03FA|Propulsives, plain", "A03FA01|metoclopramide",
  "A03FA03|domperidone",
  "A06|Drugs for constipation",
  "A07|Antidiarrheals, intestinal antiinflammatory agents",
  "A10|Drugs used in diabetes",
  "A10A|Insulins and analogues", "A10AB|Insulins, fast-acting", "A10AE|Insulins, long-acting",
  "A10B|Blood glucose lowering drugs, excl. insulins",
  "A10BA|Biguanides", "A10BA02|metformin",
  "A10BB|Sulfonylureas", "A10BB09|gliclazide", "A10BB12|glimepiride",
  "A10BH|DPP-4 inhibitors", "A10BH01|sitagliptin",
  "A10BK|SGLT2 inhibitors", "A10BK01|dapagliflozin", "A10BK03|empagliflozin",
  "A11|Vitamins", "A12|Mineral supplements",
  "B|Blood and blood forming organs",
  "B01|Antithrombotic agents", "B01A|Antithrombotic agents, plain",
  "B01AA|Vitamin K antagonists", "B01AA03|warfarin",
  "B01AB|Heparin group", "B01AB05|enoxaparin",
  "B01AC|Platelet aggregation inhibitors excl. heparin", "B01AC04|clopidogrel",
  "B01AC06|acetylsalicylic acid", "B01AC24|ticagrelor",
  "B01AF|Direct factor Xa inhibitors", "B01AF01|rivaroxaban", "B01AF02|apixaban",
  "B03|Antianemic preparations", "B05|Blood substitutes and perfusion solutions",
  "C|Cardiovascular system",
  "C01|Cardiac therapy", "C01A|Cardiac glycosides", "C01AA|Digitalis glycosides",
  "C01AA05|digoxin", "C01B|Antiarrhythmics, class I and III",
  "C01BD|Antiarrhythmics, class III", "C01BD01|amiodarone",
  "C03|Diuretics", "C03A|Low-ceiling diuretics, thiazides", "C03AA|Thiazides, plain",
  "C03AA03|hydrochlorothiazide", "C03C|High-ceiling diuretics",
  "C03CA|Sulfonamides, plain", "C03CA01|furosemide",
  "C03D|Potassium-sparing agents", "C03DA|Aldosterone antagonists",
  "C03DA01|spironolactone",
  "C07|Beta blocking agents", "C07A|Beta blocking agents, plain",
  "C07AA|Beta blocking agents, non-selective", "C07AA05|propranolol",
  "C07AB|Beta blocking agents, selective", "C07AB02|metoprolol", "C07AB07|bisoprolol",
  "C08|Calcium channel blockers",
  "C08C|Selective calcium channel blockers with mainly vascular effects",
  "C08CA|Dihydropyridine derivatives", "C08CA01|amlodipine",
  "C09|Agents acting on the renin-angiotensin system",
  "C09A|ACE inhibitors, plain", "C09AA|ACE inhibitors", "C09AA02|enalapril",
  "C09AA05|ramipril", "C09C|Angiotensin II receptor blockers, plain",
  "C09CA|Angiotensin II receptor blockers", "C09CA01|losartan", "C09CA06|candesartan",
  "C10|Lipid modifying agents", "C10A|Lipid modifying agents, plain",
  "C10AA|HMG CoA reductase inhibitors", "C10AA01|simvastatin", "C10AA05|atorvastatin",
  "C10AA07|rosuvastatin", "C10AB|Fibrates",
  "D|Dermatologicals", "D01|Antifungals for dermatological use",
  "D06|Antibiotics and chemotherapeutics for dermatological use",
  "D07|Corticosteroids, dermatological preparations",
  "G|Genito-urinary system and sex hormones",
  "G03|Sex hormones and modulators of the genital system", "G04|Urologicals",
  "H|Systemic hormonal preparations, excl. sex hormones and insulins",
  "H02|Corticosteroids for systemic use", "H02A|Corticosteroids for systemic use, plain",
  "H02AB|Glucocorticoids", "H02AB06|prednisolone", "H02AB07|prednisone",
  "H03|Thyroid therapy", "H03A|Thyroid preparations", "H03AA|Thyroid hormones",
  "H03AA01|levothyroxine",
  "J|Antiinfectives for systemic use",
  "J01|Antibacterials for systemic use",
  "J01C|Beta-lactam antibacterials, penicillins", "J01CA|Penicillins with extended spectrum",
  "J01CA04|amoxicillin", "J01D|Other beta-lactam antibacterials",
  "J01F|Macrolides, lincosamides and streptogramins", "J01FA|Macrolides",
  "J01FA09|clarithromycin", "J01FA10|azithromycin",
  "J01M|Quinolone antibacterials", "J01MA|Fluoroquinolones", "J01MA02|ciprofloxacin",
  "J01MA12|levofloxacin",
  "J02|Antimycotics for systemic use", "J05|Antivirals for systemic use",
  "L|Antineoplastic and immunomodulating agents", "L01|Antineoplastic agents",
  "L02|Endocrine therapy", "L04|Immunosuppressants",
  "M|Musculo-skeletal system",
  "M01|Antiinflammatory and antirheumatic products",
  "M01A|Antiinflammatory and antirheumatic products, non-steroids",
  "M01AB|Acetic acid derivatives", "M01AB05|diclofenac",
  "M01AE|Propionic acid derivatives", "M01AE01|ibuprofen", "M01AE02|naproxen",
  "M01AH|Coxibs", "M01AH01|celecoxib",
  "M03|Muscle relaxants", "M04|Antigout preparations",
  "M05|Drugs for treatment of bone diseases",
  "N|Nervous system",
  "N02|Analgesics", "N02A|Opioids", "N02AA|Natural opium alkaloids", "N02AA01|morphine",
  "N02AA05|oxycodone", "N02AB|Phenylpiperidine derivatives", "N02AB03|fentanyl",
  "N02AX|Other opioids", "N02AX02|tramadol",
  "N02B|Other analgesics and antipyretics", "N02BE|Anilides", "N02BE01|paracetamol",
  "N03|Antiepileptics", "N03A|Antiepileptics, plain", "N03AF|Carboxamide derivatives",
  "N03AF01|carbamazepine", "N03AX|Other antiepileptics", "N03AX12|gabapentin",
  "N03AX16|pregabalin",
  "N04|Anti-parkinson drugs",
  "N05|Psycholeptics", "N05A|Antipsychotics",
  "N05AH|Diazepines, oxazepines, thiazepines and oxepines", "N05AH03|olanzapine",
  "N05AH04|quetiapine", "N05AX|Other antipsychotics", "N05AX08|risperidone",
  "N05B|Anxiolytics", "N05BA|Benzodiazepine derivatives", "N05BA01|diazepam",
  "N05BA06|lorazepam", "N05BA12|alprazolam", "N05BB|Diphenylmethane derivatives",
  "N05BB01|hydroxyzine",
  "N05C|Hypnotics and sedatives", "N05CD|Benzodiazepine hypnotics", "N05CD08|midazolam",
  "N05CF|Benzodiazepine related drugs", "N05CF02|zolpidem",
  "N06|Psychoanaleptics", "N06A|Antidepressants",
  "N06AB|Selective serotonin reuptake inhibitors", "N06AB04|citalopram",
  "N06AB06|sertraline", "N06AX|Other antidepressants", "N06AX11|mirtazapine",
  "N06D|Anti-dementia drugs",
  "N07|Other nervous system drugs",
  "P|Antiparasitic products, insecticides and repellents", "P01|Antiprotozoals",
  "R|Respiratory system", "R03|Drugs for obstructive airway diseases",
  "R03A|Adrenergics, inhalants", "R03AC|Selective beta-2-adrenoreceptor agonists",
  "R03AC02|salbutamol", "R03B|Other drugs for obstructive airway diseases, inhalants",
  "R05|Cough and cold preparations", "R06|Antihistamines for systemic use",
  "S|Sensory organs", "S01|Ophthalmologicals",
  "V|Various", "V03|All other therapeutic products"
)
parts <- strsplit(named, "|", fixed = TRUE)
codes <- vapply(parts, `[`, "", 1)
names <- vapply(parts, `[`, "", 2)

# Generic subgroups under the level-2 groups listed without subclasses.
level2 <- codes[nchar(codes) == 3]
bare <- level2[!vapply(level2, function(g) any(startsWith(codes, g) & nchar(codes) > 3), TRUE)]
for (g in bare) {
  group_name <- names[codes == g]
  for (k in seq_len(sample(2:3, 1))) {
    l3 <- paste0(g, LETTERS[k])
    codes <- c(codes, l3)
    names <- c(names, sprintf("%s, group %s", group_name, LETTERS[k]))
    for (j in seq_len(sample(1:3, 1))) {
      l4 <- paste0(l3, LETTERS[j])
      codes <- c(codes, l4)
      names <- c(names, sprintf("%s, group %s%s", group_name, LETTERS[k], LETTERS[j]))
    }
  }
}
stopifnot(!anyDuplicated(codes), !anyDuplicated(names))
drug_tree <- tree_from_codes(codes, names)
drug_tree <- drug_tree[, c("depth", "name", "code")]
rownames(drug_tree) <- NULL

# --- Patients --------------------------------------------------------------
info <- tree_info(drug_tree)
is_leaf <- info$upper == seq_len(info$n) - 1L
leaves <- drug_tree$code[is_leaf]
in_class <- function(code, class) startsWith(code, class)

# Prescribing frequency: common chronic classes more often.
weight <- rep(1, length(leaves))
common <- c("A02BC", "A10BA", "B01AC", "C07AB", "C08CA", "C09", "C10AA", "N02BE", "N06AB",
            "R03AC", "H03AA", "C03")
for (cl in common) weight[in_class(leaves, cl)] <- 6
weight[in_class(leaves, "N02A")] <- 4
weight[in_class(leaves, "N05B")] <- 4
weight[in_class(leaves, "J01FA")] <- 2
weight[in_class(leaves, "N05A")] <- 2

n_patients <- 2000
rows_per_patient <- sample(1:2, n_patients, replace = TRUE)
patient_id <- rep(seq_len(n_patients), rows_per_patient)
n_rows <- length(patient_id)
row_codes <- lapply(seq_len(n_rows), function(i) {
  k <- min(1 + rpois(1, 2.2), 8)
  drugs <- sample(leaves, k, prob = weight)
  # Co-prescription makes the planted pairs common enough to be seen.
  if (any(in_class(drugs, "N02A")) && runif(1) < 0.2) {
    drugs <- c(drugs, sample(leaves[in_class(leaves, "N05BA")], 1))
  }
  if (any(in_class(drugs, "N05A")) && runif(1) < 0.35) {
    drugs <- c(drugs, sample(leaves[in_class(leaves, "J01FA")], 1))
  }
  sort(unique(drugs))
})
takes <- function(class) vapply(row_codes, function(d) any(in_class(d, class)), TRUE)
opioid <- takes("N02A")
benzo <- takes("N05BA")
macrolide <- takes("J01FA")
antipsychotic <- takes("N05A")

# Planted binary signal: opioids together with benzodiazepines.
risk <- plogis(-2.4 + 0.2 * opioid + 0.2 * benzo + 1.6 * (opioid & benzo))
outcome <- rbinom(n_rows, 1, risk)
# Planted continuous signal: QT prolongation with macrolides plus antipsychotics.
qt_change <- round(rnorm(n_rows, 0, 12) + 2 * antipsychotic + 20 * (macrolide & antipsychotic), 1)

drug_patients <- data.frame(patient_id = patient_id,
                            codes = vapply(row_codes, paste, "", collapse = ","),
                            stringsAsFactors = FALSE)
drug_patients$nodes <- codes_to_nodes(row_codes, drug_tree)
drug_patients$outcome <- as.integer(outcome)
drug_patients$qt_change <- qt_change

# --- Recurrent events ------------------------------------------------------
# Gap times between recurrences of bleeding, stratified by event number (PWP);
# antiplatelets together with propionic-acid NSAIDs raise the hazard.
n_rec <- 150
follow_up <- 3
rec <- list()
for (p in seq_len(n_rec)) {
  age <- round(runif(1, 45, 85))
  sex <- rbinom(1, 1, 0.5)
  elapsed <- 0
  for (episode in 1:4) {
    drugs <- sample(leaves, min(1 + rpois(1, 1.5), 6), prob = weight)
    if (runif(1) < 0.25) drugs <- c(drugs, sample(leaves[in_class(leaves, "B01AC")], 1))
    if (any(in_class(drugs, "B01AC")) && runif(1) < 0.4) {
      drugs <- c(drugs, sample(leaves[in_class(leaves, "M01AE")], 1))
    }
    drugs <- sort(unique(drugs))
    exposed <- any(in_class(drugs, "B01AC")) && any(in_class(drugs, "M01AE"))
    hazard <- 0.35 * exp(0.02 * (age - 65) + 0.3 * sex + 1.3 * exposed)
    gap <- rexp(1, hazard)
    remaining <- follow_up - elapsed
    status <- as.integer(gap < remaining)
    time <- round(min(gap, remaining), 3)
    time <- max(time, 0.001)
    rec[[length(rec) + 1]] <- data.frame(patient_id = p, episode = episode, time = time,
                                         status = status, age = age, sex = sex,
                                         codes = paste(drugs, collapse = ","),
                                         stringsAsFactors = FALSE)
    elapsed <- elapsed + time
    if (status == 0) break
  }
}
recurrent_events <- do.call(rbind, rec)
recurrent_events$nodes <- codes_to_nodes(strsplit(recurrent_events$codes, ","), drug_tree)
recurrent_events <- recurrent_events[, c("patient_id", "episode", "time", "status", "age",
                                         "sex", "codes", "nodes")]
rownames(recurrent_events) <- NULL
recurrent_context <- pwp_context(recurrent_events, time = "time", status = "status",
                                 strata = "episode", covariates = c("age", "sex"))

save(drug_tree, file = "data/drug_tree.rda", compress = "xz")
save(drug_patients, file = "data/drug_patients.rda", compress = "xz")
save(recurrent_events, file = "data/recurrent_events.rda", compress = "xz")
save(recurrent_context, file = "data/recurrent_context.rda", compress = "xz")

cat(sprintf("drug_tree: %d classes, depth %d\n", nrow(drug_tree), max(drug_tree$depth)))
cat(sprintf("drug_patients: %d rows, %d patients, outcome rate %.3f, %d rows with opioid + benzodiazepine (rate %.3f)\n",
            n_rows, n_patients, mean(outcome), sum(opioid & benzo), mean(outcome[opioid & benzo])))
cat(sprintf("  %d rows with macrolide + antipsychotic\n", sum(macrolide & antipsychotic)))
cat(sprintf("recurrent_events: %d rows, %d patients, %d events\n", nrow(recurrent_events),
            n_rec, sum(recurrent_events$status)))
