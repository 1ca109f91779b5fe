// juxdoor: the offline-mail door for one caller on one node.
#include "door/control/menu.h"

int main(int argc, char **argv) {
    control::run_door(argc, argv);
}
