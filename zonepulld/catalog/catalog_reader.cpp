// The catalog's records read with libzscanner.
#include "catalog_reader.hpp"

catalog_reading catalog_read_text(std::string_view, const std::string&)
{
    catalog_reading reading;
    reading.error = "not read yet";
    return reading;
}

catalog_reading catalog_read_file(const std::string&, const std::string&)
{
    catalog_reading reading;
    reading.error = "not read yet";
    return reading;
}
