// juxdoor on the test clock (JUX_TEST_CLOCK, see test_clock.h): the real door otherwise.
#include "door/control/menu.h"
#include "tests/e2e/test_clock.h"

int main(int argc, char **argv) {
    test_clock::install_from_env();
    control::run_door(argc, argv);
}
