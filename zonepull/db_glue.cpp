// Heap copies of texts and the service and protocol tables. (to be written)
#include "db_glue.hpp"

table_entry* service_table = nullptr;
table_entry* protocol_table = nullptr;
