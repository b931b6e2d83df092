/* The entry point of every program of the Windows build. The programs are linked with -municode,
 * so the C runtime starts them at wmain with the command line and the environment in UTF-16;
 * this hands main() the same arguments and environment in UTF-8, the encoding the rest of the
 * code uses for all text. (C, not C++: C may call main. A main() that takes fewer parameters
 * ignores the rest, as it does when the runtime itself calls it.) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

int main(int argc, char** argv, char** envp);
int wmain(int argc, wchar_t** wargv);

static void fatal(void) {
    fputs("cannot convert the command line to UTF-8\n", stderr);
    abort();
}

/* Unpaired surrogates become U+FFFD. */
static char* to_utf8(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    char* out = size > 0 ? malloc((size_t)size) : NULL;
    if (out == NULL || WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL) != size) {
        fatal();
    }
    return out;
}

/* The whole environment block, hidden "=C:" entries included, in the block's own order. */
static char** environment_utf8(void) {
    wchar_t* block = GetEnvironmentStringsW();
    size_t count = 0;
    for (const wchar_t* entry = block; entry != NULL && *entry != L'\0';
         entry += wcslen(entry) + 1) {
        ++count;
    }
    char** envp = calloc(count + 1, sizeof(char*));
    if (envp == NULL) {
        fatal();
    }
    size_t i = 0;
    for (const wchar_t* entry = block; entry != NULL && *entry != L'\0';
         entry += wcslen(entry) + 1) {
        envp[i++] = to_utf8(entry);
    }
    if (block != NULL) {
        FreeEnvironmentStringsW(block);
    }
    return envp;
}

int wmain(int argc, wchar_t** wargv) {
    /* Both arrays are kept for the whole run, like the runtime's own. */
    char** argv = calloc((size_t)argc + 1, sizeof(char*));
    if (argv == NULL) {
        fatal();
    }
    for (int i = 0; i < argc; ++i) {
        argv[i] = to_utf8(wargv[i]);
    }
    return main(argc, argv, environment_utf8());
}
