// Writes the lab catalog's text to the file named on the command line, for
// the build to sign it.
#include <fstream>
#include <iostream>

#include "lab/korvan_lab/lab_catalog.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: korvan_lab_catalog_writer FILE" << std::endl;
        return 2;
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << korvan::lab::lab_catalog_text();
    out.close();
    if (!out) {
        std::cerr << "cannot write " << argv[1] << std::endl;
        return 1;
    }
    return 0;
}
