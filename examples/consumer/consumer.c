/* C side of the consumer: allocates through the header's macros. Without a
 * JVM host the switch stays off, so every block is libc's. */
#include <vorlap/dbgmalloc.h>

#include <stdio.h>
#include <string.h>

enum { CATEGORY_CONSUMER = 5 };

int consumer_cpp_check(void);

int main(void) {
    char* name = VORLAP_STRDUP("consumer", CATEGORY_CONSUMER);
    char* prefix = VORLAP_STRNDUP("consumer", 4, CATEGORY_CONSUMER);
    int* numbers = VORLAP_CALLOC(8, sizeof *numbers, CATEGORY_CONSUMER);
    int ok = name != NULL && prefix != NULL && numbers != NULL;
    ok = ok && strcmp(name, "consumer") == 0 && strcmp(prefix, "cons") == 0 && numbers[7] == 0;
    numbers = VORLAP_REALLOC(numbers, 1024 * sizeof *numbers, CATEGORY_CONSUMER);
    ok = ok && numbers != NULL && numbers[7] == 0;
    VORLAP_FREE(numbers);
    VORLAP_FREE(prefix);
    VORLAP_FREE(name);
    /* Declared with void* when <jni.h> is not included; a null env changes nothing. */
    setInitialisationCompleteForWrappers(NULL);
    ok = ok && consumer_cpp_check();
    printf("vorlap-consumer: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
