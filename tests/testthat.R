library(testthat)
library(mirvane)

test_check("mirvane")
