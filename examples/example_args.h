/* example_args.h -- reading the examples' number arguments. */
#ifndef RUXO_EXAMPLE_ARGS_H
#define RUXO_EXAMPLE_ARGS_H

#include <stdlib.h>

/* The longest time limit in seconds: the examples compare millisecond times
   by their difference as an int, which reaches 24.8 days. */
#define MAX_SECONDS 2000000

/* A number from min to max, the whole of text; 0 when text is not one. */
static inline int parse_number(const char *text, double min, double max, double *value)
{
    char *end;
    double parsed = strtod(text, &end);
    if (end == text || *end != '\0' || !(parsed >= min && parsed <= max))
        return 0;
    *value = parsed;
    return 1;
}

#endif /* RUXO_EXAMPLE_ARGS_H */
