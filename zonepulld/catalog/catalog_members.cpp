// Which members are taken.
#include "catalog_members.hpp"

catalog_accepted catalog_accept(const std::string&, const catalog_conf&, const catalog_reading&)
{
    return {};
}

std::string catalog_refusal_line(const std::string& catalog_zone, const catalog_refusal& refusal)
{
    return "catalog " + catalog_zone + ": member " + refusal.zone + " (id " + refusal.id + ") refused: " +
           refusal.reason;
}
