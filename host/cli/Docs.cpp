// The build's writer of the texts made from the element table: the man page
// and the bash completion, each a template whose line "@ELEMENTS@" becomes
// the table's part.
//
//   zmedia_docs man|completion TEMPLATE OUTPUT
#include "elements/ElementTable.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    using namespace zmedia::host;
    if (argc != 4 || (strcmp(argv[1], "man") != 0 && strcmp(argv[1], "completion") != 0)) {
        fprintf(stderr, "usage: zmedia_docs man|completion TEMPLATE OUTPUT\n");
        return 2;
    }
    std::ifstream in(argv[2]);
    if (!in) {
        fprintf(stderr, "zmedia_docs: cannot read %s\n", argv[2]);
        return 1;
    }
    char* text = nullptr;
    size_t size = 0;
    FILE* table = open_memstream(&text, &size);
    if (table == nullptr)
        return 1;
    if (strcmp(argv[1], "man") == 0)
        PrintManElements(table);
    else
        PrintCompletionTable(table);
    fclose(table);
    const std::string generated(text, size);
    free(text);

    std::ostringstream out;
    std::string line;
    int marks = 0;
    while (std::getline(in, line)) {
        if (line == "@ELEMENTS@") {
            out << generated;
            marks++;
        } else {
            out << line << "\n";
        }
    }
    if (marks != 1) {
        fprintf(stderr, "zmedia_docs: %s has %d lines \"@ELEMENTS@\", not one\n", argv[2], marks);
        return 1;
    }
    // Written under another name and renamed, so that an interrupted build
    // leaves no half file for the next one to take as made.
    const std::string temporary = std::string(argv[3]) + ".part";
    std::ofstream file(temporary, std::ios::trunc);
    file << out.str();
    file.close();
    if (!file || rename(temporary.c_str(), argv[3]) != 0) {
        fprintf(stderr, "zmedia_docs: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
