/* A shared library named like libcurl that has none of its functions, for the tests of a broken
 * libcurl on the machine. */
int kelvo_not_libcurl(void);

int kelvo_not_libcurl(void) {
    return 0;
}
