/* The entry point of every program of the Windows build. The programs are linked with -municode,
 * so the C runtime starts them at wmain with the command line in UTF-16; this hands main() the
 * same arguments in UTF-8, the encoding the rest of the code uses for all text. (C, not C++:
 * C may call main.) */
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

int main(int argc, char** argv);
int wmain(int argc, wchar_t** wargv);

static char* to_utf8(const wchar_t* text) {
    /* Unpaired surrogates become U+FFFD, as in every other conversion of the program. */
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* out = size > 0 ? malloc((size_t)size) : NULL;
    if (out == NULL || WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) != size) {
        fputs("cannot convert the command line to UTF-8\n", stderr);
        abort();
    }
    return out;
}

int wmain(int argc, wchar_t** wargv) {
    /* Kept for the whole run, like the runtime's own argument array. */
    char** argv = calloc((size_t)argc + 1, sizeof(char*));
    if (argv == NULL) {
        fputs("cannot convert the command line to UTF-8\n", stderr);
        abort();
    }
    for (int i = 0; i < argc; ++i) {
        argv[i] = to_utf8(wargv[i]);
    }
    return main(argc, argv);
}
