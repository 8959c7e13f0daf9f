#pragma once
// The loopback live room of the product tests with a timeline: it presents
// A (with a shopping message), B (card only) and A again, about 10 s in all.

#include <string>

#include "../store/store_fixture.hpp"

namespace plumacast::product_test {

inline std::string page_with_timeline() {
  std::string page = store_test::read_file(std::string(PLUMACAST_SOURCE_DIR) +
                                           "/tests/fixtures/product/live_room.html");
  const std::string timeline = R"(<script>
window.addEventListener('load', () => {
  const shop = (id, msg) => __fixture.emit('WebcastLiveShoppingMessage', {method:
      'WebcastLiveShoppingMessage', payload: {msg_type: 2, promotion_id: id,
      common: {room_id: 'room-7', msg_id: msg}}});
  __fixture.present('');
  setTimeout(() => { shop('A', 'a1'); __fixture.present('A'); }, 1500);
  setTimeout(() => __fixture.present('B'), 4500);
  setTimeout(() => { shop('A', 'a2'); __fixture.present('A'); }, 7500);
});
</script></body>)";
  page.replace(page.rfind("</body>"), 7, timeline);
  return page;
}

}  // namespace plumacast::product_test
