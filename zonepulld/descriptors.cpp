// The descriptor budget.
#include "descriptors.hpp"

#include <algorithm>

int64_t descriptor_budget_need(size_t listening, size_t slots, uint32_t transfers)
{
    return DESCRIPTOR_RESERVE + int64_t(listening) + int64_t(slots) + DESCRIPTORS_PER_TRANSFER * int64_t(transfers);
}

descriptor_budget descriptor_budget_fit(int64_t limit, size_t listening, size_t slots_wanted,
                                        uint32_t transfers_wanted)
{
    const int64_t free = std::max<int64_t>(limit - DESCRIPTOR_RESERVE - int64_t(listening), 0);
    // With limit 64, 2 listening, 20 slots and 10 transfers wanted: free is 30, slots min(20, 28 /
    // 2) = 14, transfers 16 / 2 = 8.
    const int64_t slots =
        std::min<int64_t>(int64_t(slots_wanted), std::max<int64_t>(free - DESCRIPTORS_PER_TRANSFER, 0) / 2);
    // The inner max keeps the upper bound at 1 or more, as std::clamp requires, even when 0 are
    // wanted.
    const int64_t transfers =
        std::clamp<int64_t>((free - slots) / DESCRIPTORS_PER_TRANSFER, 1, std::max<int64_t>(transfers_wanted, 1));
    return {uint32_t(transfers), size_t(slots)};
}
